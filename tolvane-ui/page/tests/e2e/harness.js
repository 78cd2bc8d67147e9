// Serves the built page and drives it in Debian's chromium with a fake native bridge.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fakeBridge.js';

const MIME = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
};

// Answers like the embedded asset table: a path that names no file gets the page document.
export async function servePage(dist) {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    let file = join(dist, path === '/' ? 'index.html' : path);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, 'index.html');
      body = await readFile(file);
    }
    response.writeHead(200, { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// A page as window "main" shows it: 800 x 600 until the page asks for a resize. With
// `config.workAreaHeight` the window is never made taller than that, as the native side keeps it within
// the work area.
export async function openPanel(browser, url, config = {}) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  const resizes = [];
  // One resize at a time, in the order asked, as the native side runs them on its main thread.
  let resizing = Promise.resolve();
  await page.exposeFunction('__resizeWindow', (width, height) => {
    resizes.push({ width, height });
    const tallest = config.workAreaHeight ?? Infinity;
    const size = { width: Math.round(width), height: Math.min(Math.round(height), tallest) };
    resizing = resizing.catch(() => {}).then(() => page.setViewportSize(size));
    return resizing;
  });
  await page.addInitScript(installFakeBridge, config);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(url);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'event:emit' && c.args.event === 'frontend-ready'));
  return { page, resizes, errors };
}

export function calls(page, cmd) {
  return page.evaluate((name) => window.__calls.filter((c) => c.cmd === name), cmd);
}
