// A stand-in for the framework's `window.__app`, installed before the page's script runs. It answers
// the page's commands from `config`, records every call in `window.__calls`, and lets the test send
// events with `window.__fire(event, payload)`. `resize_window` is forwarded to the test through the
// exposed function `__resizeWindow`, which sizes the viewport like the native window.
export function installFakeBridge(config) {
  const calls = [];
  const listeners = [];
  let nextListener = 1;
  let nextImage = 1;
  const images = new Map();

  const handlers = {
    get_demo_mode: () => config.demoMode ?? false,
    check_is_dark_themed: () => config.dark ?? false,
    get_tray_icon_path: () => null,
    log_frontend_message: () => null,
    display_reminder: () => null,
    resize_window: async (args) => {
      if (window.__resizeWindow) {
        await window.__resizeWindow(args.width, args.height);
      }
      return null;
    },
    dismiss_notification: (args) => {
      if (config.dismissError) {
        throw config.dismissError;
      }
      return args.notificationId;
    },
    'tray:get_by_id': (args) => args.id,
    'tray:set_icon': () => null,
    'tray:set_tooltip': () => null,
    'image:from_bytes': (args) => {
      const rid = nextImage++;
      images.set(rid, args.bytes.length);
      return { rid, width: 44, height: 44 };
    },
    'resources:close': (args) => {
      images.delete(args.rid);
      return null;
    },
    'fs:read_file': (args) => {
      throw `forbidden path: ${args.path}`;
    },
    'window:hide': () => null,
    'window:minimize': () => null,
    'event:emit': () => null,
  };

  async function invoke(cmd, args = {}) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
    const handler = handlers[cmd];
    if (!handler) {
      throw `command ${cmd} not found`;
    }
    return handler(args);
  }

  Object.defineProperty(window, '__app', {
    value: Object.freeze({
      invoke,
      async listen(event, handler) {
        const id = nextListener++;
        calls.push({ cmd: 'event:listen', args: { event }, at: performance.now() });
        listeners.push({ id, event, handler });
        return id;
      },
      async emit(event, payload) {
        return invoke('event:emit', { event, payload: payload ?? null });
      },
    }),
  });
  window.__calls = calls;
  window.__fire = (event, payload) => {
    for (const l of listeners) {
      if (l.event === event) {
        l.handler({ event, id: l.id, payload });
      }
    }
  };
}
