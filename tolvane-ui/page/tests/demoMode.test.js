import { describe, expect, it, vi } from 'vitest';
import { captureConsole, installBridge } from './support/bridge.js';
import { mountPage, settle } from './support/page.js';

// 16:00 UTC on 15 December 2025; the deadline is one hour after the key press.
const NOW = Date.UTC(2025, 11, 15, 16, 0, 0);
const inOneHour = (now) =>
  new Intl.DateTimeFormat('en-US', {
    month: 'short',
    day: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hour12: true,
  }).format(new Date(now + 3600 * 1000));

function fakeClock(now) {
  vi.useRealTimers();
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'], now });
}

async function demoPage() {
  captureConsole();
  const bridge = installBridge({ get_demo_mode: () => true });
  const page = await mountPage();
  return { ...page, bridge };
}

async function press(code, init = {}) {
  window.dispatchEvent(new KeyboardEvent('keydown', { code, ...init }));
  await settle();
}

describe('demo keys', () => {
  it.each([
    ['Digit1', {}, 'RestartRequired', 'Restart Required', 'restartDeadline'],
    ['Numpad1', {}, 'RestartRequired', 'Restart Required', 'restartDeadline'],
    ['Digit2', { shiftKey: true }, 'InstallUpdates', 'Updates Required', 'installDeadline'],
    ['Numpad2', {}, 'InstallUpdates', 'Updates Required', 'installDeadline'],
  ])('%s %o shows %s with a deadline one hour ahead', async (code, init, view, title, deadlineProp) => {
    fakeClock(NOW);
    const { store, wrapper } = await demoPage();
    await press(code, init);
    expect(store.currentComponent.value).toBe(view);
    expect(store.componentProps.value).toEqual({ [deadlineProp]: inOneHour(NOW), isForDemo: true, packages: undefined });
    expect(wrapper.get('header h1').text()).toBe(title);
    expect(wrapper.get('.alert-container .deadline').text()).toBe(inOneHour(NOW));
  });

  it.each([['Digit0'], ['Numpad0']])('%s goes back to NoUpdates', async (code) => {
    const { store } = await demoPage();
    await press('Digit1');
    await press(code);
    expect(store.currentComponent.value).toBe('NoUpdates');
    expect(store.componentProps.value).toEqual({});
  });

  it('ignores other keys', async () => {
    const { store, bridge } = await demoPage();
    bridge.reset();
    for (const code of ['Digit3', 'KeyA', 'Enter', 'Numpad9']) {
      await press(code);
    }
    expect(store.currentComponent.value).toBe('NoUpdates');
    expect(bridge.of('resize_window')).toEqual([]);
  });

  it('a second press renders the view again with the new deadline', async () => {
    fakeClock(NOW);
    const { wrapper, bridge } = await demoPage();
    await press('Digit1');
    vi.setSystemTime(NOW + 5 * 60 * 1000);
    await press('Digit1');
    expect(wrapper.get('.alert-container .deadline').text()).toBe(inOneHour(NOW + 5 * 60 * 1000));
    expect(bridge.of('resize_window')).toHaveLength(2);
  });

  it('walks to the in-progress views through the buttons without the native side', async () => {
    const { store, wrapper, bridge } = await demoPage();
    await press('Digit1');
    await wrapper.get('.action-button').trigger('click');
    await settle();
    expect(store.currentComponent.value).toBe('RestartInitiated');
    expect(wrapper.findAll('.restart-instructions-container li')).toHaveLength(3);
    expect(wrapper.find('.progress-bar').exists()).toBe(true);

    await press('Digit2');
    await wrapper.get('.action-button').trigger('click');
    await settle();
    expect(store.currentComponent.value).toBe('InstallStarted');
    expect(bridge.of('dismiss_notification')).toEqual([]);
  });

  it('is not installed outside demo mode and is removed when the page is unmounted', async () => {
    captureConsole();
    installBridge();
    const normal = await mountPage();
    await press('Digit1');
    expect(normal.store.currentComponent.value).toBe('NoUpdates');

    const demo = await demoPage();
    demo.wrapper.unmount();
    await press('Digit1');
    expect(demo.store.currentComponent.value).toBe('NoUpdates');
  });
});
