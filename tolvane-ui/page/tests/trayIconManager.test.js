import { describe, expect, it, vi } from 'vitest';
import { captureConsole, deferred, installBridge } from './support/bridge.js';
import { settle } from './support/page.js';

const LIGHT = '/assets/velmora-logo/light-mode';
const DARK = '/assets/velmora-logo/dark-mode';
const frame = (folder, i) => `${folder}/loading/tolvane-logo-loading-${i}.png`;
const LIGHT_PATH = '/icons/notification_light.png';
const DARK_PATH = '/icons/notification_dark.png';

const encode = (text) => Array.from(new TextEncoder().encode(text));

// A manager on a fake bridge whose images remember the bytes they were made from, so that the test
// can tell which picture the tray shows.
async function freshManager(overrides = {}, { dark = false } = {}) {
  vi.resetModules();
  const theme = { dark };
  const pictures = new Map();
  let nextImage = 1;
  const bridge = installBridge({
    check_is_dark_themed: () => theme.dark,
    'image:from_bytes': ({ bytes }) => {
      const rid = nextImage++;
      pictures.set(rid, new TextDecoder().decode(Uint8Array.from(bytes)));
      return { rid, width: 44, height: 44 };
    },
    ...overrides,
  });
  const { useComponentState } = await import('../src/composables/useComponentState.js');
  const { useTrayIconManager } = await import('../src/composables/useTrayIconManager.js');
  const store = useComponentState();
  const manager = await useTrayIconManager();
  await settle();
  const sets = () => bridge.of('tray:set_icon').map((c) => pictures.get(c.args.rid));
  return {
    bridge,
    store,
    manager,
    theme,
    sets,
    shown: () => sets().at(-1) ?? null,
    show: async (view) => {
      store.handleChangeComponent(view, {});
      await settle();
    },
  };
}

const customFiles = (files) => ({
  get_tray_icon_path: ({ iconType }) => (iconType === 'Light' ? LIGHT_PATH : DARK_PATH),
  'fs:read_file': ({ path }) => {
    if (!files.includes(path)) throw `No such file: ${path}`;
    return encode(`file:${path}`);
  },
});

describe('tray picture for each view', () => {
  it.each([
    ['NoUpdates', false, `${LIGHT}/tolvane-logo.png`],
    ['RestartRequired', false, `${LIGHT}/tolvane-logo-pending.png`],
    ['InstallUpdates', false, `${LIGHT}/tolvane-logo-pending.png`],
    ['SomethingFailed', false, `${LIGHT}/tolvane-logo-pending.png`],
    ['RestartInitiated', false, frame(LIGHT, 0)],
    ['InstallStarted', false, frame(LIGHT, 0)],
    ['Unassigned', false, `${LIGHT}/tolvane-logo.png`],
    ['NoUpdates', true, `${DARK}/tolvane-logo.png`],
    ['RestartRequired', true, `${DARK}/tolvane-logo-pending.png`],
    ['InstallStarted', true, frame(DARK, 0)],
  ])('%s (dark theme: %s) shows %s', async (view, dark, picture) => {
    captureConsole();
    const tray = await freshManager({}, { dark });
    await tray.show(view);
    expect(tray.shown()).toBe(picture);
  });

  it('sets the normal picture at set-up, before anything changes', async () => {
    captureConsole();
    const tray = await freshManager();
    expect(tray.sets()).toEqual([`${LIGHT}/tolvane-logo.png`]);
  });

  it('follows the theme only when the icon is updated', async () => {
    captureConsole();
    const tray = await freshManager();
    tray.theme.dark = true;
    await settle();
    expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo.png`);
    await tray.show('RestartRequired');
    expect(tray.shown()).toBe(`${DARK}/tolvane-logo-pending.png`);
  });

  it('logs a picture it cannot fetch or set and keeps the previous one', async () => {
    const out = captureConsole();
    const tray = await freshManager();
    const plain = fetch.getMockImplementation();
    fetch.mockImplementation(async () => ({ ok: false, status: 404 }));
    await tray.show('RestartRequired');
    expect(tray.sets()).toHaveLength(1);
    expect(out.has('error', 'Error fetching image:')).toBe(true);

    tray.bridge.handlers['tray:set_icon'] = () => {
      throw 'tray gone';
    };
    fetch.mockImplementation(plain);
    await tray.show('SomethingFailed');
    expect(out.lines('error')).toContain('Error setting icon: tray gone');
  });
});

describe('loading animation', () => {
  it('turns the twelve frames every 200 ms from images loaded once', async () => {
    captureConsole();
    const tray = await freshManager();
    await tray.show('RestartInitiated');
    expect(tray.shown()).toBe(frame(LIGHT, 0));

    const seen = [];
    for (let i = 0; i < 13; i++) {
      await vi.advanceTimersByTimeAsync(200);
      seen.push(tray.shown());
    }
    expect(seen).toEqual([...Array.from({ length: 11 }, (_, i) => frame(LIGHT, i + 1)), frame(LIGHT, 0), frame(LIGHT, 1)]);
    expect(fetch.mock.calls.filter(([url]) => url.includes('/loading/'))).toHaveLength(12);
    // Ticks hand over existing images: nothing more is made.
    expect(tray.bridge.of('image:from_bytes')).toHaveLength(13);
  });

  it('goes on undisturbed from one in-progress view to the other, and stops for any other view', async () => {
    captureConsole();
    const tray = await freshManager();
    await tray.show('RestartInitiated');
    await vi.advanceTimersByTimeAsync(600);
    await tray.show('InstallStarted');
    expect(tray.shown()).toBe(frame(LIGHT, 3));
    await vi.advanceTimersByTimeAsync(200);
    expect(tray.shown()).toBe(frame(LIGHT, 4));
    expect(vi.getTimerCount()).toBe(1);

    await tray.show('SomethingFailed');
    expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo-pending.png`);
    const count = tray.sets().length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(tray.sets()).toHaveLength(count);
    expect(vi.getTimerCount()).toBe(0);

    await tray.show('InstallStarted');
    expect(tray.shown()).toBe(frame(LIGHT, 0));
    expect(fetch.mock.calls.filter(([url]) => url.includes('/loading/'))).toHaveLength(12);
  });

  it('loads the frames of the new theme after a theme change', async () => {
    captureConsole();
    const tray = await freshManager();
    await tray.show('RestartInitiated');
    await tray.show('NoUpdates');
    tray.theme.dark = true;
    await tray.show('InstallStarted');
    await vi.advanceTimersByTimeAsync(200);
    expect(tray.sets().slice(-2)).toEqual([frame(DARK, 0), frame(DARK, 1)]);
    expect(fetch.mock.calls.filter(([url]) => url.startsWith(`${DARK}/loading/`))).toHaveLength(12);
  });

  it('starts no animation when a frame cannot be loaded', async () => {
    captureConsole();
    const tray = await freshManager();
    fetch.mockImplementation(async (url) =>
      url.endsWith('-7.png') ? { ok: false, status: 404 } : { ok: true, arrayBuffer: async () => new TextEncoder().encode(url).buffer },
    );
    await tray.show('RestartInitiated');
    expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo.png`);
    expect(vi.getTimerCount()).toBe(0);
  });
});

// Updates overlap at their waits for the native side; the latest view must win, with one timer at most.
describe('overlapping updates', () => {
  it('a view change while the frames load ends on the new view with no timer', async () => {
    captureConsole();
    const tray = await freshManager();
    const gate = deferred();
    const plain = fetch.getMockImplementation();
    fetch.mockImplementation(async (url) => {
      if (url.includes('/loading/')) await gate.promise;
      return plain(url);
    });
    tray.store.handleChangeComponent('RestartInitiated', {});
    await settle();
    await tray.show('RestartRequired');
    gate.resolve();
    await settle();
    expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo-pending.png`);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a picture fetched late for an older view is not set over a running animation', async () => {
    captureConsole();
    const tray = await freshManager();
    await tray.show('RestartInitiated');
    await tray.show('NoUpdates');
    const gate = deferred();
    const plain = fetch.getMockImplementation();
    fetch.mockImplementation(async (url) => {
      if (url.endsWith('pending.png')) await gate.promise;
      return plain(url);
    });
    tray.store.handleChangeComponent('SomethingFailed', {});
    await settle();
    await tray.show('InstallStarted');
    gate.resolve();
    await settle();
    expect(tray.shown()).toBe(frame(LIGHT, 0));
    expect(tray.sets()).not.toContain(`${LIGHT}/tolvane-logo-pending.png`);
  });

  it.each([
    [['RestartInitiated', 'RestartRequired', 'NoUpdates'], `${LIGHT}/tolvane-logo.png`, 0],
    [['InstallStarted', 'NoUpdates', 'RestartInitiated'], frame(LIGHT, 0), 1],
  ])('theme answers for %j that come back in reverse end on the latest view', async (views, picture, timers) => {
    captureConsole();
    const answers = [];
    const tray = await freshManager();
    tray.bridge.handlers.check_is_dark_themed = () => {
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    };
    for (const view of views) {
      tray.store.handleChangeComponent(view, {});
      await settle();
    }
    for (const answer of answers.reverse()) {
      answer.resolve(false);
      await settle();
    }
    expect(tray.shown()).toBe(picture);
    expect(vi.getTimerCount()).toBe(timers);
  });
});

describe('custom logos', () => {
  it.each([
    ['both files, light theme', [LIGHT_PATH, DARK_PATH], false, `file:${LIGHT_PATH}`, false],
    ['both files, dark theme', [LIGHT_PATH, DARK_PATH], true, `file:${DARK_PATH}`, false],
    ['only the light file, light theme', [LIGHT_PATH], false, `file:${LIGHT_PATH}`, false],
    ['only the light file, dark theme', [LIGHT_PATH], true, `${DARK}/tolvane-logo-pending.png`, true],
    ['no file on disk', [], false, `${LIGHT}/tolvane-logo-pending.png`, true],
  ])('%s', async (_, files, dark, picture, warned) => {
    const out = captureConsole();
    const tray = await freshManager(customFiles(files), { dark });
    expect(tray.manager.hasCustomLogos.value).toBe(true);
    expect(out.lines('log')).toContain(`Custom logos found - Light: ${LIGHT_PATH} Dark: ${DARK_PATH}`);
    await tray.show('RestartRequired');
    expect(tray.shown()).toBe(picture);
    expect(out.has('warn', 'Custom logo failed, using default:')).toBe(warned);
  });

  it('stands for every view, with no pending picture and no animation', async () => {
    captureConsole();
    const tray = await freshManager(customFiles([LIGHT_PATH, DARK_PATH]));
    for (const view of ['RestartInitiated', 'SomethingFailed', 'NoUpdates']) {
      await tray.show(view);
      expect(tray.shown()).toBe(`file:${LIGHT_PATH}`);
    }
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['no path', () => null],
    ['only one path', ({ iconType }) => (iconType === 'Light' ? LIGHT_PATH : null)],
    ['an empty path', ({ iconType }) => (iconType === 'Light' ? LIGHT_PATH : '')],
    [
      'a failing lookup',
      () => {
        throw 'no icon folder';
      },
    ],
  ])('are not used with %s', async (_, lookup) => {
    const out = captureConsole();
    const tray = await freshManager({ get_tray_icon_path: lookup });
    expect(tray.manager.hasCustomLogos.value).toBe(false);
    expect(out.lines('log')).toContain('Custom logos not found or incomplete');
    await tray.show('RestartRequired');
    expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo-pending.png`);
  });

  it('getCustomLogoFilePath answers the path, or nothing when the lookup fails', async () => {
    const out = captureConsole();
    const tray = await freshManager(customFiles([]));
    expect(await tray.manager.getCustomLogoFilePath('Dark')).toBe(DARK_PATH);
    expect(out.lines('log')).toContain(`Custom logo file path loaded: ${DARK_PATH}`);
    tray.bridge.handlers.get_tray_icon_path = () => {
      throw 'bad icon type';
    };
    expect(await tray.manager.getCustomLogoFilePath('Light')).toBeUndefined();
    expect(out.lines('error')).toContain('Error getting custom logo file path: bad icon type');
  });
});

describe('image resources', () => {
  // The images made and not yet released, by the picture each was made from.
  const live = (tray) => {
    const closed = new Set(tray.bridge.of('resources:close').map((c) => c.args.rid));
    return tray.bridge
      .of('image:from_bytes')
      .map((c, i) => i + 1)
      .filter((rid) => !closed.has(rid));
  };

  it('releases each picture made for one view once the icon has it, and keeps the loading frames', async () => {
    captureConsole();
    const tray = await freshManager();
    for (let round = 0; round < 3; round++) {
      for (const view of ['RestartRequired', 'NoUpdates', 'InstallStarted', 'SomethingFailed']) {
        await tray.show(view);
      }
    }
    expect(tray.bridge.of('image:from_bytes')).toHaveLength(12 + 1 + 3 * 3);
    expect(live(tray)).toHaveLength(12);
    // A picture is released only after the icon was given it.
    const calls = tray.bridge.calls.map((c) => `${c.cmd} ${c.args.rid ?? ''}`);
    for (const close of tray.bridge.of('resources:close')) {
      expect(calls.indexOf(`tray:set_icon ${close.args.rid}`)).toBeLessThan(
        calls.indexOf(`resources:close ${close.args.rid}`),
      );
    }
  });

  it('releases a custom logo too, and a picture a newer update made stale without setting it', async () => {
    captureConsole();
    const tray = await freshManager(customFiles([LIGHT_PATH, DARK_PATH]));
    await tray.show('RestartRequired');
    await tray.show('NoUpdates');
    expect(live(tray)).toEqual([]);

    const plain = await freshManager();
    const gate = deferred();
    const fetchPlain = fetch.getMockImplementation();
    fetch.mockImplementation(async (url) => {
      if (url.endsWith('pending.png')) await gate.promise;
      return fetchPlain(url);
    });
    plain.store.handleChangeComponent('SomethingFailed', {});
    await settle();
    await plain.show('NoUpdates');
    gate.resolve();
    await settle();
    expect(plain.sets()).not.toContain(`${LIGHT}/tolvane-logo-pending.png`);
    expect(live(plain)).toEqual([]);
  });

  it('logs a release that fails', async () => {
    const out = captureConsole();
    const tray = await freshManager({
      'resources:close': () => {
        throw 'resource not found';
      },
    });
    await tray.show('RestartRequired');
    expect(out.lines('error')).toContain('Error releasing image: resource not found');
  });
});

describe('finding the tray icon', () => {
  it('warns at set-up when there is no icon yet and finds it at the next update', async () => {
    const out = captureConsole();
    let exists = false;
    const tray = await freshManager({ 'tray:get_by_id': ({ id }) => (exists ? id : null) });
    expect(out.lines('warn')).toContain('Tray icon not yet available — will be acquired on next icon update');
    expect(tray.sets()).toEqual([]);

    exists = true;
    await tray.show('RestartRequired');
    expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo-pending.png`);
  });

  it.each([
    [null, 5],
    [3, 3],
    [1, 1],
  ])('"tray-icon-ready" looks up to 5 times, 300 ms apart (found at attempt %s)', async (foundAt, lookups) => {
    const out = captureConsole();
    let attempts = null;
    const tray = await freshManager({
      'tray:get_by_id': ({ id }) => {
        if (attempts === null) return id;
        attempts += 1;
        return attempts === foundAt ? id : null;
      },
    });
    await tray.show('RestartRequired');
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval'] });
    attempts = 0;
    tray.bridge.reset();

    tray.bridge.fire('tray-icon-ready', null);
    await vi.advanceTimersByTimeAsync(0);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(299);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(Math.min(2, lookups));
    await vi.advanceTimersByTimeAsync(1500);

    const names = tray.bridge.names();
    // Both custom paths are asked for again, then the icon gets the current view's picture.
    expect(names.filter((n) => n === 'get_tray_icon_path')).toHaveLength(2);
    if (foundAt === null) {
      expect(attempts).toBe(6); // five of the rebuild, one of the update
      expect(out.lines('warn')).toContain("TrayIcon.getById('tray') returned null after 5 attempts");
      expect(tray.bridge.of('tray:set_icon')).toEqual([]);
    } else {
      expect(attempts).toBe(lookups);
      expect(tray.shown()).toBe(`${LIGHT}/tolvane-logo-pending.png`);
    }
  });

  it('stops the animation when "tray-icon-ready" finds no icon: no frame shows later over another view', async () => {
    captureConsole();
    let exists = true;
    const tray = await freshManager({ 'tray:get_by_id': ({ id }) => (exists ? id : null) });
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval'] });
    await tray.show('InstallStarted');
    expect(tray.shown()).toBe(frame(LIGHT, 0));
    expect(vi.getTimerCount()).toBe(1);

    exists = false;
    tray.bridge.fire('tray-icon-ready', null);
    await vi.advanceTimersByTimeAsync(3000);
    expect(vi.getTimerCount()).toBe(0);

    // The view moves on while there is no icon; an icon found later by a tooltip gets no frames.
    await tray.show('NoUpdates');
    exists = true;
    await tray.manager.setTrayTooltipText('Up to date');
    const count = tray.sets().length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(tray.sets()).toHaveLength(count);
    expect(tray.bridge.of('tray:set_tooltip')).toHaveLength(1);
  });

  it('ignores "tray-icon-ready" while one is being handled', async () => {
    captureConsole();
    const tray = await freshManager();
    const answer = deferred();
    tray.bridge.handlers['tray:get_by_id'] = () => answer.promise;
    tray.bridge.reset();
    tray.bridge.fire('tray-icon-ready', null);
    tray.bridge.fire('tray-icon-ready', null);
    await settle();
    expect(tray.bridge.of('tray:get_by_id')).toHaveLength(1);
    answer.resolve('tray');
    await settle();
    tray.bridge.fire('tray-icon-ready', null);
    await settle();
    expect(tray.bridge.of('tray:get_by_id')).toHaveLength(2);
  });
});

describe('tooltip', () => {
  it.each([
    ['  Updates pending  ', 'Updates pending'],
    ['   ', 'Velmora'],
    ['', 'Velmora'],
    ['Acme <b>IT</b>', 'Acme <b>IT</b>'],
  ])('"set-tray-tooltip" %j sets %j', async (text, tooltip) => {
    captureConsole();
    const tray = await freshManager();
    tray.bridge.fire('set-tray-tooltip', text);
    await settle();
    expect(tray.bridge.of('tray:set_tooltip').map((c) => c.args)).toEqual([{ id: 'tray', tooltip }]);
  });

  it('is dropped while there is no icon, and a failure is logged', async () => {
    const out = captureConsole();
    let exists = false;
    const tray = await freshManager({ 'tray:get_by_id': ({ id }) => (exists ? id : null) });
    await tray.manager.setTrayTooltipText('lost');
    expect(tray.bridge.of('tray:set_tooltip')).toEqual([]);

    exists = true;
    tray.bridge.handlers['tray:set_tooltip'] = () => {
      throw 'tooltip refused';
    };
    await tray.manager.setTrayTooltipText('kept');
    expect(out.lines('error')).toContain('Error setting tray tooltip: tooltip refused');
  });
});
