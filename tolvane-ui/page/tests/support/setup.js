import { enableAutoUnmount } from '@vue/test-utils';
import { afterEach, beforeEach, vi } from 'vitest';
import { stubAssetFetch } from './bridge.js';

enableAutoUnmount(afterEach);

beforeEach(() => {
  document.body.innerHTML = '';
  // The tray animation's timer lives as long as the page; here it ends with each test.
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  stubAssetFetch();
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__app;
});
