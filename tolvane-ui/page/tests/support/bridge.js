import { vi } from 'vitest';

// A promise whose end the test decides.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stands in for the framework's `window.__app`: answers commands from `handlers` (a function per
// command; a missing one fails like an unknown command), records every call in order and lets the test
// send events to the page's listeners.
export function installBridge(overrides = {}) {
  const calls = [];
  const listeners = [];
  let nextImage = 1;
  const handlers = {
    get_demo_mode: () => false,
    check_is_dark_themed: () => false,
    get_tray_icon_path: () => null,
    log_frontend_message: () => null,
    display_reminder: () => null,
    resize_window: () => null,
    dismiss_notification: ({ notificationId }) => notificationId,
    'tray:get_by_id': ({ id }) => id,
    'tray:set_icon': () => null,
    'tray:set_tooltip': () => null,
    'image:from_bytes': () => ({ rid: nextImage++, width: 44, height: 44 }),
    'resources:close': () => null,
    'fs:read_file': ({ path }) => {
      throw `path not allowed: ${path}`;
    },
    'window:hide': () => null,
    'window:minimize': () => null,
    'event:listen': () => null,
    'event:emit': () => null,
    ...overrides,
  };

  async function invoke(cmd, args = {}) {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) {
      throw `command ${cmd} not found`;
    }
    return handler(args);
  }

  window.__app = {
    invoke,
    async listen(event, handler) {
      await invoke('event:listen', { event });
      listeners.push({ event, handler });
      return listeners.length;
    },
    emit: (event, payload) => invoke('event:emit', { event, payload: payload ?? null }),
  };

  return {
    calls,
    handlers,
    // The calls of one command, or of every command but the console's own forwarding.
    of: (cmd) => calls.filter((c) => c.cmd === cmd),
    names: () => calls.filter((c) => c.cmd !== 'log_frontend_message').map((c) => c.cmd),
    listenedEvents: () => calls.filter((c) => c.cmd === 'event:listen').map((c) => c.args.event),
    fire(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        l.handler({ event, id: 0, payload });
      }
    },
    reset() {
      calls.length = 0;
    },
  };
}

// Silences the console for a test and records what the page wrote. Install before the page's modules
// are imported: the console logger keeps the functions it finds at load.
export function captureConsole() {
  const spies = Object.fromEntries(
    ['log', 'error', 'warn', 'debug', 'info'].map((level) => [
      level,
      vi.spyOn(console, level).mockImplementation(() => {}),
    ]),
  );
  const text = (args) => args.map((a) => (typeof a === 'string' ? a : a instanceof Error ? a.message : JSON.stringify(a))).join(' ');
  return {
    spies,
    lines: (level) => spies[level].mock.calls.map(text),
    has: (level, prefix) => spies[level].mock.calls.some((args) => text(args).startsWith(prefix)),
  };
}

export function notification(fields = {}) {
  return {
    id: 'n-1',
    title: 'RestartRequired',
    status: 'Pending',
    created_at: 1765000000,
    deadline_at: 1765814400,
    last_reminded_at: 1765100000,
    custom_message: null,
    honor_focus_mode: null,
    packages: [],
    ...fields,
  };
}

export function packages(count) {
  return Array.from({ length: count }, (_, i) => ({ name: `Package ${i + 1}`, version: `1.${i}.0` }));
}

export function batch(notifications, shouldDisplayReminder = true) {
  return { notifications, should_display_reminder: shouldDisplayReminder };
}

// The page's own assets, fetched by URL: each body is the text of its URL, so that an image made from it
// tells which picture it is.
export function stubAssetFetch() {
  const fetch = vi.fn(async (url) => ({
    ok: true,
    status: 200,
    arrayBuffer: async () => new TextEncoder().encode(String(url)).buffer,
  }));
  vi.stubGlobal('fetch', fetch);
  return fetch;
}
