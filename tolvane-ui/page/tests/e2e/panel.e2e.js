import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, launchChromium, openPanel, servePage } from './harness.js';

const dist = resolve(process.env.PAGE_DIST ?? 'dist');
const artifacts = resolve(process.env.E2E_ARTIFACTS ?? 'test-results');
mkdirSync(artifacts, { recursive: true });

let server;
let browser;

beforeAll(async () => {
  server = await servePage(dist);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

const packages = (count) =>
  Array.from({ length: count }, (_, i) => ({
    name: `Package ${i + 1} with a display name too long for one line`,
    version: `${i + 1}.0.${i}`,
  }));

function restartBatch(count, fields = {}) {
  return {
    notifications: [
      {
        id: 'n-1',
        title: 'RestartRequired',
        status: 'Pending',
        created_at: 1765000000,
        deadline_at: 1765814400,
        last_reminded_at: 1765100000,
        custom_message: null,
        honor_focus_mode: null,
        packages: packages(count),
        ...fields,
      },
    ],
    should_display_reminder: true,
  };
}

const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);

// Waits until the page has stopped asking for resizes and the list has finished opening.
async function settled(page, resizes) {
  let count = -1;
  while (count !== resizes.length) {
    count = resizes.length;
    await page.waitForTimeout(450);
  }
}

async function layout(page) {
  return page.evaluate(() => {
    const frame = document.getElementById('tray-container');
    const rect = frame.getBoundingClientRect();
    return { clientHeight: frame.clientHeight, bottom: rect.bottom, right: rect.right, innerHeight, innerWidth };
  });
}

describe('panel in chromium', () => {
  it('shows a batch of five packages, scrolls the list with its fade, and accepts with Restart Now', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    expect(resizes).toEqual([]);

    await fire(page, 'notification', restartBatch(5));
    await page.waitForSelector('.accordion-container.open');
    await settled(page, resizes);

    const log = await page.evaluate(() => window.__calls.map((c) => c.cmd));
    expect(log.indexOf('display_reminder')).toBeGreaterThan(-1);
    expect(log.indexOf('display_reminder')).toBeLessThan(log.indexOf('resize_window'));
    expect(resizes.every((r) => r.width === 400)).toBe(true);

    // The last height asked for is the panel's measured height plus its margins.
    const box = await layout(page);
    expect(Math.abs(resizes.at(-1).height - (box.clientHeight + 60))).toBeLessThanOrEqual(1);
    expect(box.bottom + 30).toBeLessThanOrEqual(box.innerHeight + 1);
    expect(box.right + 30).toBe(400);

    const list = page.locator('.accordion-content');
    await expect.poll(() => list.evaluate((el) => el.classList.contains('has-scroll'))).toBe(true);
    const rows = await page.evaluate(() => {
      const el = document.querySelector('.accordion-content');
      return el.clientHeight / el.querySelector('.accordion-item').getBoundingClientRect().height;
    });
    expect(rows).toBeCloseTo(2.5, 1);
    expect(await page.locator('.overflow-indicator-fade').count()).toBe(1);
    await page.screenshot({ path: join(artifacts, 'restart-required-5-packages.png') });

    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await expect.poll(() => page.locator('.overflow-indicator-fade').count()).toBe(0);
    await page.screenshot({ path: join(artifacts, 'restart-required-scrolled.png') });
    await list.evaluate((el) => el.scrollTo(0, 0));
    await expect.poll(() => page.locator('.overflow-indicator-fade').count()).toBe(1);

    await page.getByRole('button', { name: 'Restart Now' }).click();
    await expect.poll(() => page.locator('header h1').textContent()).toBe('Preparing for Restart');
    expect((await calls(page, 'dismiss_notification')).map((c) => c.args)).toEqual([{ notificationId: 'n-1' }]);
    expect(await page.locator('.progress-bar').isVisible()).toBe(true);
    await settled(page, resizes);
    const after = await layout(page);
    expect(Math.abs(resizes.at(-1).height - (after.clientHeight + 60))).toBeLessThanOrEqual(1);
    await page.screenshot({ path: join(artifacts, 'restart-initiated.png') });
    expect(errors).toEqual([]);
    await page.close();
  });

  // Every view must fit in the window it asks for, whatever the number of packages.
  it.each([
    ['no-updates', { notifications: [], should_display_reminder: true }],
    ['restart-0-packages', restartBatch(0)],
    ['restart-1-package', restartBatch(1)],
    ['restart-3-packages', restartBatch(3)],
    ['restart-4-packages', restartBatch(4)],
    ['restart-no-deadline-custom-message', restartBatch(2, { deadline_at: null, custom_message: 'Please save your work before 5 PM. Your IT team.' })],
    ['install-updates', restartBatch(3, { title: 'InstallUpdates' })],
    ['install-started', restartBatch(6, { title: 'InstallUpdates', status: 'InProgress' })],
    ['something-failed', restartBatch(2, { status: 'Failed' })],
  ])('%s fits the window it asks for', async (name, payload) => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    await fire(page, 'set-branding-message', 'Managed by the Contoso IT department for every office and every remote worker');
    await fire(page, 'notification', payload);
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'resize_window'));
    await settled(page, resizes);

    const box = await layout(page);
    expect(Math.abs(resizes.at(-1).height - (box.clientHeight + 60))).toBeLessThanOrEqual(1);
    expect(box.bottom + 30).toBeLessThanOrEqual(box.innerHeight + 1);
    expect(await page.textContent('body')).not.toContain('1970');
    await page.screenshot({ path: join(artifacts, `${name}.png`) });
    expect(errors).toEqual([]);
    await page.close();
  });
});
