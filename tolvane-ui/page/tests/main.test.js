import { describe, expect, it } from 'vitest';
import { captureConsole, installBridge } from './support/bridge.js';
import { settle } from './support/page.js';

describe('page entry', () => {
  it('mounts the application with the catalogue on #app and then blocks the context menu', async () => {
    captureConsole();
    installBridge();
    document.body.innerHTML = '<div id="app"></div>';
    await import('../src/main.js');

    const app = document.getElementById('app').__vue_app__;
    expect(app).toBeDefined();
    expect(app.config.globalProperties.$i18n.locale).toBe('en-US');
    expect(app.config.globalProperties.$t('components.footer')).toBe(
      'Managed by your IT Administrators',
    );

    const before = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(before);
    expect(before.defaultPrevented).toBe(false);

    document.dispatchEvent(new Event('DOMContentLoaded'));
    const after = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('app').dispatchEvent(after);
    expect(after.defaultPrevented).toBe(true);
    await settle();
  });
});
