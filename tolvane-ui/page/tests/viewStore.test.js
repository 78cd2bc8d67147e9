import { nextTick } from 'vue';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { batch, captureConsole, deferred, installBridge, notification, packages } from './support/bridge.js';
import { freshPage, mountPage, settle } from './support/page.js';

async function storeWithListener() {
  const { store } = await freshPage();
  const { useNotificationListener } = await import('../src/composables/useNotificationListener.js');
  await useNotificationListener().listenNotifications();
  return store;
}

const deadlineText = (seconds) =>
  new Intl.DateTimeFormat('en-US', {
    month: 'short',
    day: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hour12: true,
  }).format(new Date(seconds * 1000));

describe('view store transitions on a batch', () => {
  const n = notification;
  it.each([
    ['not yet reminded (null)', 'RestartRequired', 'NoUpdates', null, [n({ last_reminded_at: null, status: 'Failed' })]],
    ['not yet reminded (0)', 'InstallStarted', 'NoUpdates', null, [n({ last_reminded_at: 0 })]],
    ['failed', 'NoUpdates', 'SomethingFailed', null, [n({ status: 'Failed' })]],
    ['awaiting while restarting', 'RestartInitiated', 'RestartInitiated', null, [n({ status: 'Awaiting', title: 'InstallUpdates' })]],
    ['in progress while installing', 'InstallStarted', 'InstallStarted', null, [n({ status: 'InProgress' })]],
    ['awaiting restart', 'NoUpdates', 'RestartInitiated', null, [n({ status: 'Awaiting' })]],
    ['installing', 'SomethingFailed', 'InstallStarted', null, [n({ status: 'InProgress', title: 'InstallUpdates' })]],
    ['awaiting with another title', 'SomethingFailed', 'SomethingFailed', null, [n({ status: 'Awaiting', title: 'NoUpdates' })]],
    ['pending restart', 'RestartInitiated', 'RestartRequired', null, [n({ status: 'Pending' })]],
    ['unspecified install', 'NoUpdates', 'InstallUpdates', null, [n({ status: 'Unspecified', title: 'InstallUpdates' })]],
    ['the first of three', 'NoUpdates', 'RestartRequired', null, [n(), n({ id: 'n-2', status: 'Failed' }), n({ id: 'n-3', title: 'InstallUpdates' })]],
    ['empty after a restart began', 'RestartInitiated', 'RestartInitiated', 'RestartInitiated', []],
    ['empty after an install began', 'InstallStarted', 'NoUpdates', 'InstallStarted', []],
    ['empty after Restart Now was clicked', 'RestartInitiated', 'NoUpdates', 'RestartRequired', []],
  ])('%s: %s -> %s', async (_, before, after, previous, notifications) => {
    captureConsole();
    const bridge = installBridge();
    const store = await storeWithListener();
    store.handleChangeComponent(before, {});
    store.previousComponent.value = previous;

    bridge.fire('notification', batch(notifications, false));
    await settle();

    expect(store.currentComponent.value).toBe(after);
    // A batch that was applied names the view it chose; an empty batch kept back leaves it alone.
    const kept = notifications.length === 0 && previous === 'RestartInitiated';
    expect(store.previousComponent.value).toBe(kept ? previous : after);
  });
});

describe('deadline text', () => {
  const startZone = process.env.TZ;
  afterEach(() => {
    if (startZone === undefined) delete process.env.TZ;
    else process.env.TZ = startZone;
  });
  // The narrow space some ICU versions put before AM/PM reads as a plain space here.
  const plain = (text) => text.replace(/\s/g, ' ');

  it('is written in the time zone the machine has at that moment, not the one the page started with', async () => {
    process.env.TZ = 'America/Chicago';
    vi.resetModules();
    const { formatDeadline } = await import('../src/utils/formatDeadline.js');
    expect(plain(formatDeadline(1765814400))).toBe('Dec 15, 2025, 10:00 AM');
    process.env.TZ = 'Asia/Tokyo';
    expect(plain(formatDeadline(1765814400))).toBe('Dec 16, 2025, 01:00 AM');
  });

  it('of a batch that comes after a zone change is in the new zone', async () => {
    captureConsole();
    process.env.TZ = 'America/Chicago';
    const bridge = installBridge();
    const { wrapper } = await mountPage();
    bridge.fire('notification', batch([notification({ deadline_at: 1765814400 })], false));
    await settle();
    expect(plain(wrapper.get('.alert-container .deadline').text())).toBe('Dec 15, 2025, 10:00 AM');

    process.env.TZ = 'Asia/Tokyo';
    bridge.fire('notification', batch([notification({ deadline_at: 1765814400 })], false));
    await settle();
    expect(plain(wrapper.get('.alert-container .deadline').text())).toBe('Dec 16, 2025, 01:00 AM');
  });

  it.each([null, undefined, 0, -5, 1e300, Number.NaN, '1765814400'])('is empty for the deadline %s', async (seconds) => {
    const { formatDeadline } = await import('../src/utils/formatDeadline.js');
    expect(formatDeadline(seconds)).toBe('');
  });
});

describe('view properties chosen from a notification', () => {
  const list = packages(2);
  const kept = packages(1);
  it.each([
    [
      'a pending restart',
      'NoUpdates',
      notification({ custom_message: 'Save now', packages: list }),
      { notificationId: 'n-1', customMessage: 'Save now', packages: list, restartDeadline: deadlineText(1765814400) },
    ],
    [
      'a pending install without a message',
      'InstallStarted',
      notification({ title: 'InstallUpdates', packages: list, deadline_at: 1765000000 }),
      { notificationId: 'n-1', customMessage: null, packages: list, installDeadline: deadlineText(1765000000) },
    ],
    [
      'a restart that needs no deadline',
      'NoUpdates',
      notification({ deadline_at: null }),
      { notificationId: 'n-1', customMessage: null, packages: [], restartDeadline: '' },
    ],
    [
      'an awaiting restart',
      'NoUpdates',
      notification({ status: 'Awaiting', custom_message: 'Hold on', packages: list }),
      { customMessage: 'Hold on', packages: list },
    ],
    [
      'an awaiting restart while one is under way (its message is dropped)',
      'RestartInitiated',
      notification({ status: 'Awaiting', custom_message: 'Hold on', packages: list }),
      { packages: kept },
    ],
    ['a failure', 'InstallStarted', notification({ status: 'Failed', packages: list }), {}],
    ['a notification not yet reminded', 'InstallStarted', notification({ last_reminded_at: null }), {}],
  ])('%s', async (_, before, n, props) => {
    installBridge();
    const { store } = await freshPage();
    store.handleChangeComponent(before, { packages: kept, customMessage: 'old' });
    store.assignComponentData(n);
    expect(store.componentProps.value).toEqual(props);
  });

  it('leaves the previous view alone when a button or a key changes the view', async () => {
    installBridge();
    const { store } = await freshPage();
    store.assignComponentData(notification());
    store.handleChangeComponent('RestartInitiated', { packages: [] });
    expect(store.previousComponent.value).toBe('RestartRequired');
  });
});

describe('notification listener', () => {
  it('asks for the reminder before applying a non-empty batch, and never for an empty one', async () => {
    captureConsole();
    const pending = deferred();
    const bridge = installBridge({ display_reminder: () => pending.promise });
    const store = await storeWithListener();

    bridge.fire('notification', batch([notification()], true));
    await settle();
    expect(bridge.of('display_reminder')).toHaveLength(1);
    expect(store.currentComponent.value).toBe('NoUpdates');
    pending.resolve(null);
    await settle();
    expect(store.currentComponent.value).toBe('RestartRequired');

    bridge.fire('notification', batch([notification({ status: 'Failed' })], false));
    bridge.fire('notification', batch([], true));
    await settle();
    expect(bridge.of('display_reminder')).toHaveLength(1);
    expect(store.currentComponent.value).toBe('NoUpdates');
  });

  it('applies the batch when the reminder fails', async () => {
    const out = captureConsole();
    const bridge = installBridge({
      display_reminder: () => {
        throw 'no window';
      },
    });
    const store = await storeWithListener();
    bridge.fire('notification', batch([notification()], true));
    await settle();
    expect(out.lines('error')).toContain('Error displaying reminder no window');
    expect(store.currentComponent.value).toBe('RestartRequired');
  });

  it('logs a batch it cannot read and handles the next one', async () => {
    const out = captureConsole();
    const bridge = installBridge();
    const store = await storeWithListener();
    bridge.fire('notification', { should_display_reminder: true });
    await settle();
    expect(out.has('error', 'Error processing notification event')).toBe(true);
    bridge.fire('notification', batch([notification({ title: 'InstallUpdates' })], false));
    await settle();
    expect(store.currentComponent.value).toBe('InstallUpdates');
  });

  // A batch that waits for the reminder must not overwrite a newer batch applied meanwhile.
  it.each([
    ['a newer batch without reminder', false, ['old']],
    ['a newer batch whose reminder ends first', true, ['new', 'old']],
    ['a newer batch whose reminder ends last', true, ['old', 'new']],
  ])('keeps %s', async (_, newerReminds, endOrder) => {
    captureConsole();
    const reminders = { old: deferred(), new: deferred() };
    const queue = ['old', 'new'];
    const bridge = installBridge({ display_reminder: () => reminders[queue.shift()].promise });
    const store = await storeWithListener();

    bridge.fire('notification', batch([notification({ id: 'old', title: 'InstallUpdates' })], true));
    await settle();
    bridge.fire('notification', batch([notification({ id: 'new', title: 'RestartRequired' })], newerReminds));
    await settle();
    for (const which of endOrder) {
      reminders[which].resolve(null);
      await settle();
    }
    expect(store.currentComponent.value).toBe('RestartRequired');
    expect(store.componentProps.value.notificationId).toBe('new');
  });

  it('keeps an empty batch that came while an older one waited for the reminder', async () => {
    captureConsole();
    const reminder = deferred();
    const bridge = installBridge({ display_reminder: () => reminder.promise });
    const store = await storeWithListener();
    bridge.fire('notification', batch([notification()], true));
    bridge.fire('notification', batch([], true));
    reminder.resolve(null);
    await settle();
    expect(store.currentComponent.value).toBe('NoUpdates');
  });
});

describe('window size follows the content', () => {
  // happy-dom lays nothing out: the frame's height is taken as 10 pixels per element inside it, read
  // when the page measures it.
  function measureByContent() {
    const frame = document.getElementById('tray-container');
    Object.defineProperty(frame, 'clientHeight', { get: () => 10 * frame.querySelectorAll('*').length });
    return () => 10 * frame.querySelectorAll('*').length + 60;
  }

  it.each([
    ['a new view', (store) => store.assignComponentData(notification({ status: 'Failed' }))],
    [
      'new properties of the same view',
      (store) => store.assignComponentData(notification({ custom_message: 'A shorter panel' })),
    ],
    ['a notification not yet reminded', (store) => store.assignComponentData(notification({ last_reminded_at: 0 }))],
    ['a demo switch', (store) => store.handleChangeComponent('InstallUpdates', { installDeadline: 'soon', isForDemo: true })],
  ])('measures the panel after %s has rendered', async (_, change) => {
    captureConsole();
    const bridge = installBridge();
    const { store } = await mountPage();
    store.assignComponentData(notification());
    await settle();
    const expected = measureByContent();
    bridge.reset();

    const before = expected();
    change(store);
    await nextTick();
    await settle();

    const heights = bridge.of('resize_window').map((c) => c.args.height);
    expect(heights).toEqual([expected()]);
    expect(expected()).not.toBe(before);
    expect(bridge.of('resize_window')[0].args.width).toBe(400);
  });
});

// The engine's resize observer, driven by the test: `resize(element)` reports a size change of it.
function fakeResizeObserver() {
  const observers = [];
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(callback) {
        this.callback = callback;
        this.elements = new Set();
        observers.push(this);
      }
      observe(element) {
        this.elements.add(element);
      }
      unobserve(element) {
        this.elements.delete(element);
      }
      disconnect() {
        this.elements.clear();
      }
    },
  );
  return {
    observed: () => observers.flatMap((o) => [...o.elements]),
    resize(element) {
      for (const o of observers.filter((x) => x.elements.has(element))) {
        o.callback([{ target: element }], o);
      }
    },
  };
}

describe('window size follows later changes of the content', () => {
  it('refits the window once per change of the panel size, and not before the first resize', async () => {
    captureConsole();
    const observer = fakeResizeObserver();
    const bridge = installBridge();
    const { wrapper, store } = await mountPage();
    const frame = document.getElementById('tray-container');
    const main = frame.querySelector('main');
    const layout = { frame: 400, content: 0, view: 0 };
    Object.defineProperty(frame, 'clientHeight', { get: () => layout.frame });
    Object.defineProperty(main, 'clientHeight', { get: () => layout.view });
    Object.defineProperty(main, 'scrollHeight', { get: () => layout.view + layout.content });
    const heights = () => bridge.of('resize_window').map((c) => c.args.height);

    // The frame, the view's area and the view itself are watched; until something resizes on purpose
    // the window keeps the size it was created with.
    expect(new Set(observer.observed())).toEqual(new Set([frame, main, main.firstElementChild]));
    observer.resize(frame);
    await settle();
    expect(heights()).toEqual([]);

    bridge.fire('notification', batch([notification()], false));
    await settle();
    expect(heights()).toEqual([460]);

    // A branding text that arrives afterwards takes a second line in the footer.
    bridge.fire('set-branding-message', 'Managed by the IT department of a company with a long name');
    await settle();
    layout.frame = 416;
    observer.resize(frame);
    observer.resize(frame);
    await settle();
    expect(heights()).toEqual([460, 476]);

    // The window cannot grow as tall as the panel: the view scrolls, and its hidden part counts.
    layout.view = 200;
    layout.content = 300;
    observer.resize(main.firstElementChild);
    await settle();
    expect(heights()).toEqual([460, 476, 776]);

    // A new view is watched in place of the old one.
    const old = main.firstElementChild;
    store.assignComponentData(notification({ status: 'Failed' }));
    await settle();
    expect(observer.observed()).not.toContain(old);
    expect(observer.observed()).toContain(main.firstElementChild);
    expect(wrapper.find('.connection-instructions-container').exists()).toBe(true);
  });

  it('fits the window to the open list when a batch arrives while the list opens', async () => {
    captureConsole();
    const observer = fakeResizeObserver();
    // Rows are 60 pixels high; the list area is `opened` pixels high on its way to 150 (2.5 rows).
    const layout = { opened: 0 };
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('accordion-item')
        ? 60
        : this.classList.contains('accordion-body')
          ? layout.opened
          : 0;
      return { height, width: 0, top: 0, left: 0, bottom: 0, right: 0 };
    });
    const bridge = installBridge();
    await mountPage();
    const frame = document.getElementById('tray-container');
    Object.defineProperty(frame, 'clientHeight', { get: () => 300 + layout.opened });
    const heights = () => bridge.of('resize_window').map((c) => c.args.height);

    bridge.fire('notification', batch([notification({ packages: packages(5) })], false));
    await settle();
    // The view's resize (the rows not measured yet), then the list's, to the open height.
    expect(heights()).toEqual([360, 510]);

    layout.opened = 40;
    bridge.fire('notification', batch([notification({ id: 'n-2', packages: packages(5) })], false));
    await settle();
    expect(heights()).toEqual([360, 510, 510]);

    // The list ends its opening at the height the window already has.
    layout.opened = 150;
    observer.resize(frame);
    await settle();
    expect(heights()).toEqual([360, 510, 510]);
  });
});
