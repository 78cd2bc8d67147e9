import { describe, expect, it } from 'vitest';
import { captureConsole, installBridge } from './support/bridge.js';
import { mountPage, settle } from './support/page.js';

const GRAY_LOGO = '/assets/velmora-logo/tolvane-logo-gray.ico';

describe('title and footer texts', () => {
  it.each([
    ['nothing received', undefined, 'Velmora', 'Managed by your IT Administrators'],
    ['an empty text', '', 'Velmora', 'Managed by your IT Administrators'],
    ['spaces only', '   ', '', ''],
    ['a text with spaces around it', '  Contoso IT  ', 'Contoso IT', 'Contoso IT'],
    ['a text', 'Acme Corp', 'Acme Corp', 'Acme Corp'],
  ])('%s shows the title %j and the footer %j', async (_, text, title, footer) => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper } = await mountPage();
    if (text !== undefined) {
      bridge.fire('set-titlebar-title', text);
      bridge.fire('set-branding-message', text);
      await settle();
    }
    expect(wrapper.get('.titlebar-title').text()).toBe(title);
    expect(wrapper.get('footer .footer-text.two-lines-limit').text()).toBe(footer);
  });

  it('keeps the last text of each event until the next one', async () => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper } = await mountPage();
    bridge.fire('set-titlebar-title', 'First');
    bridge.fire('set-titlebar-title', 'Second');
    bridge.fire('set-branding-message', 'Brand');
    await settle();
    bridge.fire('notification', { notifications: [], should_display_reminder: true });
    await settle();
    expect(wrapper.get('.titlebar-title').text()).toBe('Second');
    expect(wrapper.get('.footer-text').text()).toBe('Brand');
  });

  it('forceFooterWidthRecalculation lays the footer out again, or logs that it is missing', async () => {
    const out = captureConsole();
    installBridge();
    const { useFooterText } = await import('../src/composables/useFooterText.js');
    const { forceFooterWidthRecalculation } = useFooterText();
    forceFooterWidthRecalculation();
    expect(out.lines('error')).toEqual(['Error manipulating footer DOM: Footer element not found for recalculation.']);

    document.body.innerHTML = '<footer><div class="two-lines-limit" style="display: block"></div></footer>';
    forceFooterWidthRecalculation();
    expect(document.querySelector('.two-lines-limit').style.display).toBe('block');
    expect(out.lines('error')).toHaveLength(1);
  });
});

describe('title bar', () => {
  it('is a drag region whose logo, title and named buttons are not', async () => {
    captureConsole();
    installBridge();
    const { wrapper } = await mountPage();
    const bar = wrapper.get('.titlebar');
    expect(bar.attributes('data-app-drag-region')).toBe('');
    expect(bar.findAll('[data-app-drag-region]')).toHaveLength(0);
    expect(wrapper.get('.titlebar-logo').attributes()).toMatchObject({ src: GRAY_LOGO, alt: 'Tray logo' });
    // Each button carries the name a screen reader announces; its picture is decoration.
    const buttons = wrapper.findAll('.titlebar-icons button');
    expect(buttons.map((b) => [b.attributes('id'), b.classes()[1], b.attributes('aria-label')])).toEqual([
      ['titlebar-minimize', 'minimize-icon', 'Minimize'],
      ['titlebar-maximize', 'maximize-icon', 'Maximize'],
      ['titlebar-close', 'close-icon', 'Close'],
    ]);
    expect(buttons.map((b) => b.get('svg').attributes('aria-hidden'))).toEqual(['true', 'true', 'true']);
  });

  it('minimizes, never maximizes, and hides then resizes on close', async () => {
    captureConsole();
    const bridge = installBridge();
    const { wrapper } = await mountPage();
    bridge.reset();

    await wrapper.get('#titlebar-minimize').trigger('click');
    expect(wrapper.get('#titlebar-maximize').attributes()).toHaveProperty('disabled');
    await wrapper.get('#titlebar-maximize').trigger('click');
    await wrapper.get('#titlebar-close').trigger('click');
    await settle();
    expect(bridge.names()).toEqual(['window:minimize', 'window:hide', 'resize_window']);
  });

  it.each([
    ['/icons/notification_light.png', 'image/png'],
    ['/icons/NOTIFICATION_LIGHT.PNG', 'image/png'],
    ['/icons/notification_light.ico', 'image/x-icon'],
  ])('shows the custom logo %s as %s', async (lightPath, type) => {
    const out = captureConsole();
    const bridge = installBridge({
      get_tray_icon_path: ({ iconType }) => (iconType === 'Light' ? lightPath : '/icons/notification_dark.png'),
      'fs:read_file': ({ path }) => (path === lightPath ? [0x89, 0x50, 0x4e, 0x47, 0xff] : [1]),
    });
    const { wrapper } = await mountPage();
    expect(wrapper.get('.titlebar-logo').attributes('src')).toBe(`data:${type};base64,iVBOR/8=`);
    expect(out.lines('log')).toContain('Custom titlebar logo loaded successfully');
    // The light logo, whatever the theme.
    expect(bridge.of('fs:read_file').map((c) => c.args.path)).toContain(lightPath);
  });

  it('keeps the gray logo when the custom logo cannot be read', async () => {
    const out = captureConsole();
    installBridge({ get_tray_icon_path: ({ iconType }) => `/icons/notification_${iconType.toLowerCase()}.png` });
    const { wrapper } = await mountPage();
    expect(wrapper.get('.titlebar-logo').attributes('src')).toBe(GRAY_LOGO);
    expect(out.lines('error')).toContain(
      'Error setting custom titlebar logo: path not allowed: /icons/notification_light.png',
    );
  });
});
