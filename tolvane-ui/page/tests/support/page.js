import { flushPromises, mount } from '@vue/test-utils';
import { vi } from 'vitest';

// A fresh copy of the page's modules, so that every shared store starts anew.
export async function freshPage() {
  vi.resetModules();
  const [{ default: App }, { i18n }, store] = await Promise.all([
    import('../../src/App.vue'),
    import('../../src/i18n.js'),
    import('../../src/composables/useComponentState.js'),
  ]);
  return { App, i18n, store: store.useComponentState() };
}

// Mounts the whole page as main.js does and waits for its start-up.
export async function mountPage() {
  const page = await freshPage();
  const wrapper = mount(page.App, { global: { plugins: [page.i18n] }, attachTo: document.body });
  await settle();
  return { ...page, wrapper };
}

// Lets pending native answers, renders and post-render work run.
export async function settle() {
  for (let i = 0; i < 5; i++) {
    await flushPromises();
  }
}
