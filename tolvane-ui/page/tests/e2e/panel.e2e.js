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

const LONG_BRANDING = 'Managed by the Contoso IT department for every office and every remote worker';

// Keeps the panel's screenshot as `file`, checks that the page threw nothing, and closes it.
async function finish(page, errors, file) {
  await page.screenshot({ path: join(artifacts, file) });
  expect(errors).toEqual([]);
  await page.close();
}

const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);

// Waits until `check` returns a state whose `ok` holds, for at most `limit`. When it never does, the
// page as it was last seen is kept as "<name>-failed.png" and the test fails with the last state.
async function until(page, name, check, limit = 20000) {
  const end = Date.now() + limit;
  let state;
  for (;;) {
    state = await check();
    if (state.ok) return state;
    if (Date.now() > end) break;
    await page.waitForTimeout(50);
  }
  await page.screenshot({ path: join(artifacts, `${name}-failed.png`) });
  throw new Error(`${name}: not reached within ${limit} ms; last seen ${JSON.stringify(state)}`);
}

// The panel's layout. `natural` is the frame's height with nothing cut off (a view that scrolls counts
// whole); `opening` tells whether a package list is still on its way to its open height.
async function layout(page) {
  return page.evaluate(() => {
    const frame = document.getElementById('tray-container');
    const main = frame.querySelector('main');
    const rect = frame.getBoundingClientRect();
    const opening = [...document.querySelectorAll('.accordion-container')].some((list) => {
      const body = list.querySelector('.accordion-body').getBoundingClientRect().height;
      const content = list.querySelector('.accordion-content').getBoundingClientRect().height;
      return !list.classList.contains('open') || Math.abs(body - content) > 0.5;
    });
    return {
      clientHeight: frame.clientHeight,
      natural: frame.clientHeight + main.scrollHeight - main.clientHeight,
      top: rect.top,
      bottom: rect.bottom,
      right: rect.right,
      innerHeight,
      innerWidth,
      opening,
    };
  });
}

// Waits until the window has the height the panel asks for, with everything open: the last height asked
// for is the panel's whole height plus its margins, the window has it (or the work area's height), and
// the frame ends 30 pixels above the window's bottom edge.
function fitted(page, resizes, name, workAreaHeight = Infinity) {
  return until(page, name, async () => {
    const box = await layout(page);
    const asked = resizes.at(-1)?.height;
    const ok =
      asked !== undefined &&
      !box.opening &&
      Math.abs(asked - (box.natural + 60)) <= 1 &&
      box.innerHeight === Math.min(Math.round(asked), workAreaHeight) &&
      Math.abs(box.bottom + 30 - box.innerHeight) <= 1;
    return { ...box, asked, ok };
  });
}

describe('panel in chromium', () => {
  it('shows a batch of five packages, scrolls the list with its fade, and accepts with Restart Now', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    expect(resizes).toEqual([]);

    await fire(page, 'notification', restartBatch(5));
    await page.waitForSelector('.accordion-container.open');
    const box = await fitted(page, resizes, 'restart-required-5-packages');

    const log = await page.evaluate(() => window.__calls.map((c) => c.cmd));
    expect(log.indexOf('display_reminder')).toBeGreaterThan(-1);
    expect(log.indexOf('display_reminder')).toBeLessThan(log.indexOf('resize_window'));
    expect(resizes.every((r) => r.width === 400)).toBe(true);
    expect(box.right + 30).toBe(400);

    const list = page.locator('.accordion-content');
    expect(await list.evaluate((el) => el.classList.contains('has-scroll'))).toBe(true);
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
    await fitted(page, resizes, 'restart-initiated');
    await finish(page, errors, 'restart-initiated.png');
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
    ['install-updates-deadline-0', restartBatch(3, { title: 'InstallUpdates', deadline_at: 0 })],
    ['install-started', restartBatch(6, { title: 'InstallUpdates', status: 'InProgress' })],
    ['something-failed', restartBatch(2, { status: 'Failed' })],
  ])('%s fits the window it asks for', async (name, payload) => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    await fire(page, 'set-branding-message', LONG_BRANDING);
    await fire(page, 'notification', payload);
    await fitted(page, resizes, name);

    // A deadline is a date to come, or no deadline sentence at all.
    expect(await page.textContent('body')).not.toMatch(/1970|1969|must (restart|update) by\s*$/m);
    await finish(page, errors, `${name}.png`);
  });

  it.each([
    ['RestartRequired', null],
    ['RestartRequired', 0],
    ['InstallUpdates', null],
    ['InstallUpdates', 0],
  ])('%s with the deadline %s shows no deadline sentence and no 1970 date', async (title, deadline) => {
    const { page, resizes } = await openPanel(browser, server.url);
    await fire(page, 'notification', restartBatch(2, { title, deadline_at: deadline }));
    await fitted(page, resizes, `no-deadline-${title}-${deadline}`);
    expect(await page.locator('.alert-container').count()).toBe(0);
    const text = await page.textContent('main');
    expect(text).not.toMatch(/must (restart|update) by|1970/);
    expect(await page.locator('.action-button').count()).toBe(1);
    await page.close();
  });

  // The deadline is written in the zone the machine has when the batch comes, not the one the page
  // started with.
  it('writes a deadline in the time zone of the moment', async () => {
    const { page, resizes } = await openPanel(browser, server.url);
    const cdp = await page.context().newCDPSession(page);
    const deadline = () => page.locator('.alert-container .deadline').textContent();
    const plain = (text) => text.replace(/\s/g, ' ');

    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'America/Chicago' });
    await fire(page, 'notification', restartBatch(1));
    await fitted(page, resizes, 'deadline-chicago');
    expect(plain(await deadline())).toBe('Dec 15, 2025, 10:00 AM');

    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Tokyo' });
    await fire(page, 'notification', restartBatch(1, { id: 'n-2' }));
    await until(page, 'deadline-tokyo', async () => {
      const text = plain(await deadline());
      return { text, ok: text === 'Dec 16, 2025, 01:00 AM' };
    });
    await page.close();
  });

  it('keeps a long title on one line with an ellipsis, the logo and buttons at their sizes', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    await fire(page, 'notification', restartBatch(2));
    await fire(page, 'set-titlebar-title', 'Contoso Pharmaceuticals Worldwide Endpoint Management');
    await page.waitForFunction(() => document.querySelector('.titlebar-title').textContent.startsWith('Contoso'));
    await fitted(page, resizes, 'titlebar-long-title');

    const bar = await page.evaluate(() => {
      const size = (el) => {
        const r = el.getBoundingClientRect();
        return { width: r.width, height: r.height, left: r.left, right: r.right };
      };
      const title = document.querySelector('.titlebar-title');
      const style = getComputedStyle(title);
      return {
        bar: size(document.querySelector('.titlebar')),
        logo: size(document.querySelector('.titlebar-logo')),
        buttons: [...document.querySelectorAll('.titlebar-button')].map(size),
        title: size(title),
        cut: title.scrollWidth > title.clientWidth,
        ellipsis: style.textOverflow,
        lineHeight: parseFloat(style.lineHeight),
      };
    });
    expect(bar.bar.height).toBe(30);
    expect(bar.logo).toMatchObject({ width: 18, height: 18 });
    expect(bar.buttons.map((b) => [b.width, b.height])).toEqual([
      [45, 30],
      [45, 30],
      [45, 30],
    ]);
    // One line, cut at the end with an ellipsis, before the buttons.
    expect(bar.title.height).toBeLessThanOrEqual(bar.lineHeight + 1);
    expect(bar.cut).toBe(true);
    expect(bar.ellipsis).toBe('ellipsis');
    expect(bar.title.right).toBeLessThanOrEqual(bar.buttons[0].left);

    for (const name of ['Minimize', 'Maximize', 'Close']) {
      expect(await page.getByRole('button', { name, exact: true }).count()).toBe(1);
    }
    expect(await page.getByRole('button', { name: 'Maximize' }).isDisabled()).toBe(true);
    await finish(page, errors, 'titlebar-long-title.png');
  });

  // The window follows the panel whenever its content changes, not only when a view or a batch asks.
  it('fits the window again when a branding text arrives after it was fitted', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    await fire(page, 'notification', restartBatch(2));
    const before = await fitted(page, resizes, 'late-branding-first');

    await fire(page, 'set-branding-message', LONG_BRANDING);
    const after = await fitted(page, resizes, 'late-branding');
    // The footer took a second line; the frame keeps its bottom margin for the shadow.
    expect(after.natural).toBeGreaterThan(before.natural);
    expect(await page.locator('footer .footer-text').evaluate((el) => el.getBoundingClientRect().height)).toBe(32);
    await finish(page, errors, 'late-branding.png');
  });

  it('fits the window to the open list when a second batch arrives while the list opens', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    // The second batch is sent from inside the page at the first frame that shows the list part open.
    const caught = await page.evaluate(
      ([first, second]) =>
        new Promise((done) => {
          window.__fire('notification', first);
          const deadline = performance.now() + 10000;
          const look = () => {
            const body = document.querySelector('.accordion-container.open .accordion-body');
            const content = body?.querySelector('.accordion-content');
            const opened = body ? body.getBoundingClientRect().height : 0;
            const full = content ? content.getBoundingClientRect().height : 0;
            if (body && opened < full - 1) {
              window.__fire('notification', second);
              done({ opened, full });
            } else if (performance.now() > deadline) {
              done(null);
            } else {
              requestAnimationFrame(look);
            }
          };
          look();
        }),
      [restartBatch(5), restartBatch(5, { id: 'n-2' })],
    );
    expect(caught).not.toBeNull();
    await fitted(page, resizes, 'batch-while-opening');
    await finish(page, errors, 'batch-while-opening.png');
  });

  it('shows a fade on a list that grows from 2 to 6 packages', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    await fire(page, 'notification', restartBatch(2));
    await fitted(page, resizes, 'growing-list-2');
    expect(await page.locator('.overflow-indicator-fade').count()).toBe(0);

    await fire(page, 'notification', restartBatch(6, { id: 'n-2' }));
    await fitted(page, resizes, 'growing-list');
    const list = await page.evaluate(() => {
      const el = document.querySelector('.accordion-content');
      const fade = document.querySelector('.overflow-indicator-fade');
      return {
        rows: el.querySelectorAll('.accordion-item').length,
        scrolls: el.classList.contains('has-scroll') && el.scrollHeight > el.clientHeight,
        listWidth: el.clientWidth,
        fadeWidth: fade ? fade.getBoundingClientRect().width : null,
      };
    });
    expect(list).toMatchObject({ rows: 6, scrolls: true });
    // The fade covers the rows, not the scroll bar.
    expect(Math.abs(list.fadeWidth - list.listWidth)).toBeLessThanOrEqual(1);
    await finish(page, errors, 'growing-list.png');
  });

  it('wraps a word longer than the column', async () => {
    const { page, resizes, errors } = await openPanel(browser, server.url);
    const token = `https://intranet.contoso.example/it/${'x'.repeat(60)}/${'restart-policy-'.repeat(6)}`;
    await fire(page, 'notification', restartBatch(1, { custom_message: `Details: ${token} (see the portal)` }));
    await fitted(page, resizes, 'long-word');
    const overflow = await page.evaluate(() => {
      const frame = document.getElementById('tray-container').getBoundingClientRect();
      const p = document.querySelector('main .description p');
      const r = p.getBoundingClientRect();
      return {
        cut: p.scrollWidth - p.clientWidth,
        right: r.right,
        frameRight: frame.right,
        lines: r.height / parseFloat(getComputedStyle(p).lineHeight),
      };
    });
    expect(overflow.cut).toBeLessThanOrEqual(0);
    expect(overflow.right).toBeLessThanOrEqual(overflow.frameRight - 16);
    expect(overflow.lines).toBeGreaterThan(2);
    await finish(page, errors, 'long-word.png');
  });

  // The native side keeps the window within the work area; a panel taller than that scrolls its view
  // between the title bar, header and footer, which stay in sight.
  it('scrolls the view inside a window shorter than the panel, the title bar in sight', async () => {
    const workAreaHeight = 500;
    const { page, resizes, errors } = await openPanel(browser, server.url, { workAreaHeight });
    const message = 'Your device needs to restart to finish installing important security updates. '.repeat(28);
    await fire(page, 'notification', restartBatch(2, { custom_message: message }));
    const box = await fitted(page, resizes, 'clamped-window', workAreaHeight);
    expect(box.natural + 60).toBeGreaterThan(workAreaHeight);

    const parts = await page.evaluate(() => {
      const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
      const main = document.querySelector('main');
      return {
        titlebar: rect('.titlebar').top,
        footer: rect('footer').bottom,
        frame: rect('#tray-container').bottom,
        scrolls: main.scrollHeight > main.clientHeight && getComputedStyle(main).overflowY === 'auto',
      };
    });
    expect(parts.titlebar).toBe(30);
    expect(parts.footer).toBeLessThanOrEqual(parts.frame);
    expect(parts.scrolls).toBe(true);
    await page.screenshot({ path: join(artifacts, 'clamped-window.png') });

    // The button at the end of the view is reached by scrolling, and the title bar stays where it was.
    await page.getByRole('button', { name: 'Restart Now' }).click();
    await expect.poll(() => page.locator('header h1').textContent()).toBe('Preparing for Restart');
    expect(await page.evaluate(() => document.querySelector('.titlebar').getBoundingClientRect().top)).toBe(30);
    expect(errors).toEqual([]);
    await page.close();
  });
});
