import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { batch, captureConsole, deferred, installBridge, notification, packages } from './support/bridge.js';
import { mountPage, settle } from './support/page.js';

const RESTART_STEPS = ['Keep the computer plugged in', 'Ensure the computer is unlocked', 'Save your work'];
const CONNECTION_STEPS = ['Make sure you are connected to the internet.'];

// What a view shows, read from the page as a user would.
function shown(wrapper) {
  const texts = (selector) => wrapper.findAll(selector).map((el) => el.text());
  const alert = wrapper.find('.alert-container');
  return {
    title: wrapper.get('header h1').text(),
    description: texts('main .description p'),
    alert: alert.exists()
      ? { type: alert.classes().find((c) => c !== 'alert-container'), message: alert.get('.message').text(), deadline: texts('.alert-container .deadline') }
      : null,
    restartSteps: wrapper.find('.restart-instructions-container').exists() ? texts('.restart-instructions-container li') : null,
    connectionSteps: wrapper.find('.connection-instructions-container').exists() ? texts('.connection-instructions-container li') : null,
    progress: wrapper.find('.progress-status-container').exists() ? wrapper.get('.progress-status-container .status').text() : null,
    packages: wrapper.find('.accordion-container').exists() ? texts('.accordion-item .item-name') : null,
    button: wrapper.find('.action-button').exists() ? wrapper.get('.action-button').text() : null,
  };
}

const DEADLINE = /^Dec 15, 2025, \d\d:\d\d\s[AP]M$/;
const none = { description: [], alert: null, restartSteps: null, connectionSteps: null, progress: null, packages: null, button: null };

describe('views', () => {
  const two = packages(2);
  it.each([
    ['NoUpdates', {}, {
      ...none,
      title: 'No Action Required',
      alert: { type: 'success', message: 'Your computer is currently up to date.', deadline: [] },
    }],
    ['RestartRequired', { notificationId: 'n', restartDeadline: 'Dec 15, 2025, 04:00 PM', customMessage: null, packages: two }, {
      ...none,
      title: 'Restart Required',
      description: ['A software update requires a system restart.'],
      alert: { type: 'warning', message: 'Your computer must restart by', deadline: ['Dec 15, 2025, 04:00 PM'] },
      restartSteps: RESTART_STEPS,
      packages: ['Package 1', 'Package 2'],
      button: 'Restart Now',
    }],
    ['RestartRequired', { notificationId: 'n', restartDeadline: 'soon', customMessage: 'Save your files by noon' }, {
      ...none,
      title: 'Restart Required',
      description: ['Save your files by noon'],
      alert: { type: 'warning', message: 'Your computer must restart by', deadline: ['soon'] },
      button: 'Restart Now',
    }],
    ['RestartRequired', { notificationId: 'n', restartDeadline: 'soon', customMessage: '' }, {
      ...none,
      title: 'Restart Required',
      description: [''],
      alert: { type: 'warning', message: 'Your computer must restart by', deadline: ['soon'] },
      restartSteps: RESTART_STEPS,
      button: 'Restart Now',
    }],
    ['RestartInitiated', { customMessage: null, packages: two }, {
      ...none,
      title: 'Preparing for Restart',
      description: ['The system must restart for updates to complete.'],
      restartSteps: RESTART_STEPS,
      progress: 'Your computer is preparing to restart',
      packages: ['Package 1', 'Package 2'],
    }],
    ['RestartInitiated', { customMessage: 'Rebooting tonight' }, {
      ...none,
      title: 'Preparing for Restart',
      description: ['Rebooting tonight'],
      progress: 'Your computer is preparing to restart',
    }],
    ['InstallUpdates', { notificationId: 'n', installDeadline: 'later', customMessage: null, packages: two }, {
      ...none,
      title: 'Updates Required',
      description: [
        'An update is available and will install while you work.',
        'Some applications might close as other scheduled updates are applied.',
        'No restart is required at this time.',
      ],
      alert: { type: 'warning', message: 'Your computer must update by', deadline: ['later'] },
      packages: ['Package 1', 'Package 2'],
      button: 'Install Updates',
    }],
    ['InstallUpdates', { notificationId: 'n', installDeadline: 'later', customMessage: '' }, {
      ...none,
      title: 'Updates Required',
      description: [
        'An update is available and will install while you work.',
        'Some applications might close as other scheduled updates are applied.',
        'No restart is required at this time.',
      ],
      alert: { type: 'warning', message: 'Your computer must update by', deadline: ['later'] },
      button: 'Install Updates',
    }],
    ['InstallUpdates', { notificationId: 'n', installDeadline: 'later', customMessage: 'Browser update' }, {
      ...none,
      title: 'Updates Required',
      description: ['Browser update', 'Some applications might close as other scheduled updates are applied.'],
      alert: { type: 'warning', message: 'Your computer must update by', deadline: ['later'] },
      button: 'Install Updates',
    }],
    ['InstallStarted', { customMessage: null, packages: two }, {
      ...none,
      title: 'Installing Updates',
      description: [
        'Your computer is preparing to install updates. Other scheduled updates may also be applied at this time.',
        'No restart is required at this time.',
      ],
      progress: 'Preparing to install updates',
      packages: ['Package 1', 'Package 2'],
    }],
    ['InstallStarted', { customMessage: 'Browser update' }, {
      ...none,
      title: 'Installing Updates',
      description: ['Browser update', 'Some applications might close as other scheduled updates are applied.'],
      progress: 'Preparing to install updates',
    }],
    ['SomethingFailed', {}, {
      ...none,
      title: 'Issue Detected',
      alert: { type: 'danger', message: "Something went wrong. We're retrying automatically, no action needed.", deadline: [] },
      connectionSteps: CONNECTION_STEPS,
    }],
    ['Unassigned', {}, { ...none, title: 'No Action Required' }],
  ])('%s with %o', async (view, props, expected) => {
    captureConsole();
    installBridge();
    const { wrapper, store } = await mountPage();
    store.handleChangeComponent(view, props);
    await settle();
    expect(shown(wrapper)).toEqual(expected);
  });

  it('marks the restart note, the progress box after instructions and the list after a custom message', async () => {
    captureConsole();
    installBridge();
    const { wrapper, store } = await mountPage();
    store.handleChangeComponent('InstallUpdates', { notificationId: 'n', installDeadline: 'x', customMessage: null });
    await settle();
    expect(wrapper.get('.description .restart-note').text()).toBe('No restart is required at this time.');

    store.handleChangeComponent('RestartInitiated', { customMessage: null });
    await settle();
    expect(wrapper.get('.progress-status-container').classes()).toContain('with-instructions');

    store.handleChangeComponent('RestartRequired', { notificationId: 'n', restartDeadline: 'x', customMessage: 'm', packages: packages(1) });
    await settle();
    expect(wrapper.get('.accordion-container').classes()).toContain('without-instructions');
  });

  // "Your computer must restart by" (or "update by") is a sentence that needs its date: a notification
  // whose deadline is unset (null, or a timestamp at or before the epoch) shows no such alert at all.
  it.each([
    ['RestartRequired', 1765814400, 'Your computer must restart by'],
    ['InstallUpdates', 1765814400, 'Your computer must update by'],
    ['RestartRequired', null, null],
    ['InstallUpdates', null, null],
    ['RestartRequired', 0, null],
    ['InstallUpdates', 0, null],
    ['RestartRequired', -5, null],
    ['RestartRequired', 1e300, null],
  ])('%s with the deadline %s shows the alert %j', async (title, deadline, alert) => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper } = await mountPage();
    bridge.fire('notification', batch([notification({ title, deadline_at: deadline, packages: packages(2) })]));
    await settle();

    expect(wrapper.find('.action-button').exists()).toBe(true);
    expect(wrapper.findAll('.accordion-item')).toHaveLength(2);
    if (alert === null) {
      expect(wrapper.find('.alert-container').exists()).toBe(false);
      expect(wrapper.text()).not.toMatch(/must (restart|update) by|1970|1969/);
      // The list then follows the description, with the room a list after no instructions gets.
      if (title === 'InstallUpdates') {
        expect(wrapper.get('.accordion-container').classes()).toContain('without-instructions');
      }
    } else {
      expect(wrapper.get('.alert-container .message').text()).toBe(alert);
      expect(wrapper.get('.alert-container .deadline').text()).toMatch(DEADLINE);
      expect(wrapper.get('.accordion-container').classes()).not.toContain('without-instructions');
    }
  });

  it('renders agent texts as plain text', async () => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper } = await mountPage();
    const hostile = {
      message: '<img src=x onerror="window.__hit=1">Restart <b>now</b>',
      name: '<script>window.__hit=2</script>',
      version: '1.0<iframe src="javascript:window.__hit=3"></iframe>',
      title: '<svg onload="window.__hit=4"></svg>Title',
      branding: '<a href="https://example.invalid">IT</a>',
    };

    bridge.fire('notification', batch([notification({ custom_message: hostile.message, packages: [{ name: hostile.name, version: hostile.version }] })]));
    bridge.fire('set-titlebar-title', hostile.title);
    bridge.fire('set-branding-message', hostile.branding);
    await settle();

    const root = wrapper.element;
    expect(root.querySelectorAll('main img, main b, main script, main iframe, .titlebar svg[onload], footer a')).toHaveLength(0);
    expect(wrapper.get('.description p').text()).toBe(hostile.message);
    expect(wrapper.get('.item-name').text()).toBe(hostile.name);
    expect(wrapper.get('.item-version').text()).toBe(hostile.version);
    expect(wrapper.get('.titlebar-title').text()).toBe(hostile.title);
    expect(wrapper.get('.footer-text').text()).toBe(hostile.branding);
    expect(window.__hit).toBeUndefined();
  });
});

describe('package list', () => {
  // Rows are 60 pixels high; the list itself is 300 wide inside and 308 outside (an 8-pixel scroll bar).
  function layOut() {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      return { height: this.classList.contains('accordion-item') ? 60 : 0, width: 0, top: 0, left: 0, bottom: 0, right: 0 };
    });
    vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(308);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(300);
  }

  it.each([
    [1, false, 60],
    [2, false, 120],
    [4, false, 240],
    [5, true, 150],
    [12, true, 150],
  ])('with %i packages scrolls: %s, and opens the window by %i pixels', async (count, scrolls, extra) => {
    captureConsole();
    layOut();
    const bridge = installBridge();
    const { wrapper, store } = await mountPage();
    store.assignComponentData(notification({ packages: packages(count) }));
    await settle();

    expect(wrapper.get('.accordion-title').text()).toBe(`Software Updates (${count})`);
    expect(wrapper.findAll('.accordion-item')).toHaveLength(count);
    expect(wrapper.get('.accordion-container').classes()).toContain('open');
    const list = wrapper.get('.accordion-content');
    expect(list.classes().includes('has-scroll')).toBe(scrolls);
    expect(list.attributes('style') ?? '').toBe(scrolls ? 'height: 150px;' : '');
    // The view's own resize, then the list's with the height it opens to.
    expect(bridge.of('resize_window').map((c) => c.args.height)).toEqual([60, 60 + extra]);
  });

  it('fades the bottom of a scrolling list until it is scrolled to within 2 pixels of its end', async () => {
    captureConsole();
    layOut();
    installBridge();
    const { wrapper, store } = await mountPage();
    const list = () => wrapper.get('.accordion-content').element;
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', { configurable: true, get: () => 300 });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(150);
    store.assignComponentData(notification({ packages: packages(5) }));
    await settle();

    const fade = () => wrapper.find('.overflow-indicator-fade');
    expect(fade().exists()).toBe(true);
    expect(fade().attributes('style')).toContain('width: calc(100% - 8px)');

    for (const [top, visible] of [[100, true], [147, true], [148, false], [120, true], [150, false]]) {
      list().scrollTop = top;
      await wrapper.get('.accordion-content').trigger('scroll');
      await settle();
      expect([top, fade().exists()]).toEqual([top, visible]);
    }
    delete HTMLElement.prototype.scrollHeight;
  });

  // The list lays out 60-pixel rows; one that scrolls shows 150 pixels of them and has an 8-pixel scroll bar.
  function layOutList() {
    const isList = (el) => el.classList.contains('accordion-content');
    const rows = (el) => el.querySelectorAll('.accordion-item').length;
    const scrolls = (el) => el.classList.contains('has-scroll');
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('accordion-item') ? 60 : 0;
      return { height, width: 0, top: 0, left: 0, bottom: 0, right: 0 };
    });
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', {
      configurable: true,
      get() {
        return isList(this) ? 60 * rows(this) : 0;
      },
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function () {
      return isList(this) ? (scrolls(this) ? 150 : 60 * rows(this)) : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(308);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function () {
      return isList(this) && scrolls(this) ? 300 : 308;
    });
    return () => delete HTMLElement.prototype.scrollHeight;
  }

  // A batch may change the list of the view shown: the fade and the scroll bar follow the new list.
  it.each([
    ['a list that grows from 2 to 6 packages shows the fade', 2, null, 6, true],
    ['a list that shrinks from 6 to 2 packages shows none', 6, null, 2, false],
    ['a list scrolled to its end that grows from 5 to 6 packages shows the fade again', 5, 150, 6, true],
  ])('%s', async (_, before, scrolledTo, after, fade) => {
    captureConsole();
    onTestFinished(layOutList());
    installBridge();
    const { wrapper, store } = await mountPage();
    store.assignComponentData(notification({ packages: packages(before) }));
    await settle();
    if (scrolledTo !== null) {
      wrapper.get('.accordion-content').element.scrollTop = scrolledTo;
      await wrapper.get('.accordion-content').trigger('scroll');
      await settle();
      expect(wrapper.find('.overflow-indicator-fade').exists()).toBe(false);
    }

    store.assignComponentData(notification({ id: 'n-2', packages: packages(after) }));
    await settle();
    expect(wrapper.findAll('.accordion-item')).toHaveLength(after);
    expect(wrapper.get('.accordion-content').classes().includes('has-scroll')).toBe(after > 4);
    expect(wrapper.find('.overflow-indicator-fade').exists()).toBe(fade);
    if (fade) {
      expect(wrapper.get('.overflow-indicator-fade').attributes('style')).toContain('width: calc(100% - 8px)');
    }
  });

  it('keeps the order received and tells rows apart by name and version', async () => {
    captureConsole();
    installBridge();
    const { wrapper, store } = await mountPage();
    const list = [
      { name: 'Zeta', version: '2' },
      { name: 'alpha', version: '1' },
      { name: 'Zeta', version: '1' },
    ];
    store.assignComponentData(notification({ packages: list }));
    await settle();
    expect(wrapper.findAll('.accordion-item').map((row) => [row.get('.item-name').text(), row.get('.item-version').text()])).toEqual(
      list.map((p) => [p.name, p.version]),
    );
  });
});

describe('action buttons', () => {
  const views = [
    ['Restart Now', 'RestartRequired', 'RestartInitiated', { restartDeadline: 'x' }],
    ['Install Updates', 'InstallUpdates', 'InstallStarted', { installDeadline: 'x' }],
  ];

  it.each(views)('%s accepts the notification and shows the progress view with the packages only', async (label, view, target, deadline) => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper, store } = await mountPage();
    const list = packages(3);
    store.handleChangeComponent(view, { notificationId: 'n-42', customMessage: 'custom', packages: list, ...deadline });
    await settle();

    await wrapper.get('.action-button').trigger('click');
    await settle();
    expect(bridge.of('dismiss_notification').map((c) => c.args)).toEqual([{ notificationId: 'n-42' }]);
    expect(store.currentComponent.value).toBe(target);
    expect(store.componentProps.value).toEqual({ packages: list });
    // The default texts, not the custom message.
    expect(wrapper.get('.description p').text()).not.toBe('custom');
  });

  it.each(views)('%s shows SomethingFailed when the native side refuses', async (label, view, target, deadline) => {
    const out = captureConsole();
    installBridge({
      dismiss_notification: () => {
        throw 'agent unreachable';
      },
    });
    const { wrapper, store } = await mountPage();
    store.handleChangeComponent(view, { notificationId: 'n-1', ...deadline });
    await settle();
    await wrapper.get('.action-button').trigger('click');
    await settle();
    expect(out.lines('error')).toContain('Error dismissing notification agent unreachable');
    expect(store.currentComponent.value).toBe('SomethingFailed');
    expect(wrapper.findAll('.connection-instructions-container li').map((li) => li.text())).toEqual(CONNECTION_STEPS);
  });

  it.each(views)('%s in demo mode switches without the native side', async (label, view, target, deadline) => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper, store } = await mountPage();
    store.handleChangeComponent(view, { isForDemo: true, ...deadline });
    await settle();
    await wrapper.get('.action-button').trigger('click');
    await settle();
    expect(bridge.of('dismiss_notification')).toEqual([]);
    expect(store.currentComponent.value).toBe(target);
  });

  it('sends one acceptance per click, also while the first is under way', async () => {
    captureConsole();
    const answer = deferred();
    const bridge = installBridge({ dismiss_notification: () => answer.promise });
    const { wrapper, store } = await mountPage();
    store.handleChangeComponent('RestartRequired', { notificationId: 'n-1', restartDeadline: 'x' });
    await settle();
    await wrapper.get('.action-button').trigger('click');
    await wrapper.get('.action-button').trigger('click');
    expect(bridge.of('dismiss_notification')).toHaveLength(2);
    answer.resolve('n-1');
    await settle();
    expect(store.currentComponent.value).toBe('RestartInitiated');
  });

  it('switches the view on the answer even when a batch replaced the view meanwhile', async () => {
    captureConsole();
    const answer = deferred();
    const bridge = installBridge({ dismiss_notification: () => answer.promise });
    const { wrapper, store } = await mountPage();
    bridge.fire('notification', batch([notification()], false));
    await settle();
    await wrapper.get('.action-button').trigger('click');

    bridge.fire('notification', batch([notification({ id: 'n-2', title: 'InstallUpdates', packages: packages(2) })], false));
    await settle();
    expect(store.currentComponent.value).toBe('InstallUpdates');

    answer.resolve('n-1');
    await settle();
    expect(store.currentComponent.value).toBe('RestartInitiated');
    expect(store.componentProps.value).toEqual({ packages: packages(2) });
  });
});
