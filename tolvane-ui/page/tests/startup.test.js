import { describe, expect, it } from 'vitest';
import { captureConsole, installBridge } from './support/bridge.js';
import { mountPage, settle } from './support/page.js';

// The native calls of start-up up to "frontend-ready", without the console's forwarding and the first
// icon update (which runs beside start-up, not in its order).
function startupOrder(bridge) {
  const ignored = new Set(['check_is_dark_themed', 'tray:set_icon', 'image:from_bytes', 'resources:close']);
  return bridge.calls
    .filter((c) => c.cmd !== 'log_frontend_message' && !ignored.has(c.cmd))
    .map((c) => (c.cmd === 'event:listen' || c.cmd === 'event:emit' ? `${c.cmd} ${c.args.event}` : c.cmd));
}

describe('start-up', () => {
  it('binds to the native side in order and announces itself last', async () => {
    captureConsole();
    const bridge = installBridge();
    await mountPage();

    const order = startupOrder(bridge);
    // The page's own steps, each awaited before the next.
    const pageSteps = [
      'get_demo_mode',
      'event:listen notification',
      'event:listen set-branding-message',
      'event:listen text_scale_factor_change',
      'event:listen set-titlebar-title',
      'event:emit frontend-ready',
    ];
    expect(order.filter((name) => pageSteps.includes(name))).toEqual(pageSteps);
    // The tray-icon manager's set-up, started first by the title bar, interleaves with them at its
    // waits and is done before the text-scale listener.
    const managerSteps = [
      'tray:get_by_id',
      'event:listen set-tray-tooltip',
      'get_tray_icon_path',
      'get_tray_icon_path',
      'event:listen tray-icon-ready',
    ];
    expect(order.filter((name) => managerSteps.includes(name))).toEqual(managerSteps);
    expect(order.indexOf('event:listen tray-icon-ready')).toBeLessThan(
      order.indexOf('event:listen text_scale_factor_change'),
    );
    expect(order.at(-1)).toBe('event:emit frontend-ready');
    // The tray lookup is the very first call; the console logger starts before get_demo_mode.
    expect(bridge.calls[0].cmd).toBe('tray:get_by_id');
    const firstLog = bridge.calls.findIndex((c) => c.cmd === 'log_frontend_message');
    expect(firstLog).toBeLessThan(bridge.calls.findIndex((c) => c.cmd === 'get_demo_mode'));
    expect(bridge.of('event:emit')).toHaveLength(1);
  });

  it('in demo mode registers no notification or branding listener and still announces itself', async () => {
    captureConsole();
    const bridge = installBridge({ get_demo_mode: () => true });
    await mountPage();

    expect(bridge.listenedEvents()).toEqual([
      'set-tray-tooltip',
      'tray-icon-ready',
      'text_scale_factor_change',
      'set-titlebar-title',
    ]);
    expect(startupOrder(bridge).at(-1)).toBe('event:emit frontend-ready');
    expect(bridge.of('event:emit')[0].args).toEqual({ event: 'frontend-ready', payload: null });
  });

  it.each([
    [
      'get_demo_mode fails',
      {
        get_demo_mode: () => {
          throw 'demo mode unknown';
        },
      },
    ],
    [
      'the first tray lookup fails',
      {
        'tray:get_by_id': () => {
          throw 'tray not granted';
        },
      },
    ],
    [
      'tray-icon-ready cannot be listened to',
      {
        'event:listen': ({ event }) => {
          if (event === 'tray-icon-ready') throw 'listen refused';
        },
      },
    ],
  ])('stops without "frontend-ready" when %s', async (_, overrides) => {
    const out = captureConsole();
    const bridge = installBridge(overrides);
    await mountPage();

    expect(bridge.of('event:emit')).toEqual([]);
    expect(bridge.listenedEvents()).not.toContain('set-titlebar-title');
    expect(out.has('error', 'Error starting the page:')).toBe(true);
  });

  it.each([
    ['notification', 'Error setting up notification listener'],
    ['set-branding-message', 'Error setting up set-branding-message listener'],
    ['set-titlebar-title', 'Error setting up set-titlebar-title listener'],
    ['text_scale_factor_change', 'Error setting up text scale factor change listener:'],
    ['set-tray-tooltip', 'Error listening for tray tooltip updates:'],
  ])('goes on when the %s listener cannot be registered', async (event, logged) => {
    const out = captureConsole();
    const bridge = installBridge({
      'event:listen': (args) => {
        if (args.event === event) throw 'listen refused';
      },
    });
    await mountPage();

    expect(out.has('error', logged)).toBe(true);
    expect(bridge.of('event:emit').map((c) => c.args.event)).toEqual(['frontend-ready']);
  });

  it('shows NoUpdates and leaves the window size alone until something asks for a resize', async () => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper } = await mountPage();

    expect(wrapper.get('header h1').text()).toBe('No Action Required');
    expect(wrapper.get('.alert-container.success').text()).toBe('Your computer is currently up to date.');
    expect(bridge.of('resize_window')).toEqual([]);

    bridge.fire('text_scale_factor_change', null);
    await settle();
    expect(bridge.of('resize_window')).toHaveLength(1);
  });

  it('draws the panel frame 340 pixels wide with the title bar, header, view and footer in order', async () => {
    captureConsole();
    installBridge();
    const { wrapper } = await mountPage();

    const frame = wrapper.get('#tray-container');
    expect(frame.classes()).toEqual(['tray-container-wrapper', 'shadow-tray', 'windows-margin']);
    expect(frame.attributes('style')).toContain('width: 340px');
    const parts = frame.get('.tray-container').element.children;
    expect([...parts].map((el) => el.className || el.tagName.toLowerCase())).toEqual([
      'titlebar',
      'header',
      'main',
      'footer',
    ]);
  });
});

describe('resizeWindowToContent', () => {
  async function helper() {
    const { resizeWindowToContent } = await import('../src/utils/resizeWindow.js');
    return resizeWindowToContent;
  }

  it('sends 400 wide and the frame height plus its margins and the extra height', async () => {
    const out = captureConsole();
    const bridge = installBridge();
    document.body.innerHTML = '<div id="tray-container"></div>';
    Object.defineProperty(document.getElementById('tray-container'), 'clientHeight', { value: 431 });
    await (await helper())(37.5);

    expect(bridge.of('resize_window').map((c) => c.args)).toEqual([{ width: 400, height: 528.5 }]);
    expect(out.lines('log')).toContain('Window was successfully resized. Width: 400, height: 528.5');
  });

  it('logs a failed resize and a missing frame', async () => {
    const out = captureConsole();
    const bridge = installBridge({
      resize_window: () => {
        throw 'no window';
      },
    });
    const resize = await helper();
    await resize();
    expect(out.lines('error')).toEqual(['Container element not found']);
    expect(bridge.calls).toEqual([]);

    document.body.innerHTML = '<div id="tray-container"></div>';
    await resize();
    expect(out.lines('error')).toEqual(['Container element not found', 'Error invoking resize_window: no window']);
  });
});
