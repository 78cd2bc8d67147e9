#!/usr/bin/env node
// Draws every picture the page ships, and the window icon, from the SVG sources in art/.
//
//   node scripts/draw-images.mjs           write the pictures
//   node scripts/draw-images.mjs --check   draw into memory and fail if a committed picture differs
//
// Rendering is done by rsvg-convert (Debian's librsvg2-bin); ICO files and the raw window icon are
// assembled here, so the same sources and the same renderer always give the same bytes.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodePng } from './png.mjs';

const pageDir = join(dirname(fileURLToPath(import.meta.url)), '..');
const artDir = join(pageDir, 'art');
const logoDir = 'public/assets/velmora-logo';

const INK = { 'light-mode': '#1A1A1A', 'dark-mode': '#FFFFFF' };
const GRAY = '#7A7A7A';
const TRAY_SIZE = 44;
const LOADING_FRAMES = 12;
// The badge's two arrows repeat every half turn, so the frames cover half a turn for a seamless loop.
const LOADING_STEP = 180 / LOADING_FRAMES;
const ICO_SIZES = [256, 64, 48, 32, 16];
const BADGE = { cx: 78, cy: 78, clearance: 24 };

// The body of an SVG source, without its outer element, so that sources can be layered.
function body(name) {
  const text = readFileSync(join(artDir, name), 'utf8');
  const match = text.match(/<svg[^>]*>([\s\S]*)<\/svg>/);
  if (!match) throw new Error(`${name}: no <svg> element`);
  return match[1];
}

function svg(color, content) {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" color="${color}">` +
    `${content}</svg>`
  );
}

// The glyph with room cut out at its lower right for a badge.
function glyphWithCutOut() {
  return (
    '<defs><mask id="badge-cut" maskUnits="userSpaceOnUse" x="0" y="0" width="100" height="100">' +
    '<rect width="100" height="100" fill="#FFFFFF"/>' +
    `<circle cx="${BADGE.cx}" cy="${BADGE.cy}" r="${BADGE.clearance}" fill="#000000"/>` +
    `</mask></defs><g mask="url(#badge-cut)">${body('glyph.svg')}</g>`
  );
}

const sources = {
  logo: (ink) => svg(ink, body('glyph.svg')),
  pending: (ink) => svg(ink, glyphWithCutOut() + body('badge-pending.svg')),
  loading: (ink, frame) =>
    svg(
      ink,
      glyphWithCutOut() +
        `<g transform="rotate(${frame * LOADING_STEP} ${BADGE.cx} ${BADGE.cy})">` +
        `${body('badge-loading.svg')}</g>`,
    ),
  gray: () => svg(GRAY, body('glyph.svg')),
  app: () =>
    svg(
      '#FFFFFF',
      body('app-tile.svg') + `<g transform="translate(20 20) scale(0.6)">${body('glyph.svg')}</g>`,
    ),
};

function render(source, size) {
  return execFileSync('rsvg-convert', ['--format=png', `--width=${size}`, `--height=${size}`], {
    input: source,
    maxBuffer: 64 << 20,
  });
}

// One ICO image as a 32-bit bottom-up bitmap with its AND mask (set where fully transparent).
function bitmapEntry(png) {
  const { width, height, rgba } = decodePng(png);
  const maskStride = Math.ceil(width / 32) * 4;
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(width, 4);
  header.writeInt32LE(height * 2, 8);
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(0, 16);
  header.writeUInt32LE(width * height * 4 + maskStride * height, 20);
  const pixels = Buffer.alloc(width * height * 4);
  const mask = Buffer.alloc(maskStride * height);
  for (let y = 0; y < height; y++) {
    const row = height - 1 - y;
    for (let x = 0; x < width; x++) {
      const s = (y * width + x) * 4;
      const d = (row * width + x) * 4;
      pixels[d] = rgba[s + 2];
      pixels[d + 1] = rgba[s + 1];
      pixels[d + 2] = rgba[s];
      pixels[d + 3] = rgba[s + 3];
      if (rgba[s + 3] === 0) mask[row * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return Buffer.concat([header, pixels, mask]);
}

// An ICO with the 256-pixel image stored as PNG and the smaller ones as bitmaps.
function ico(source) {
  const images = ICO_SIZES.map((size) => {
    const png = render(source, size);
    return { size, data: size >= 256 ? png : bitmapEntry(png) };
  });
  const dir = Buffer.alloc(6 + 16 * images.length);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(images.length, 4);
  let offset = dir.length;
  images.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    dir.writeUInt8(size >= 256 ? 0 : size, e);
    dir.writeUInt8(size >= 256 ? 0 : size, e + 1);
    dir.writeUInt8(0, e + 2);
    dir.writeUInt8(0, e + 3);
    dir.writeUInt16LE(1, e + 4);
    dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(data.length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return { bytes: Buffer.concat([dir, ...images.map(({ data }) => data)]), png256: images[0].data };
}

function drawAll() {
  const files = new Map();
  for (const theme of Object.keys(INK)) {
    const ink = INK[theme];
    files.set(`${logoDir}/${theme}/tolvane-logo.png`, render(sources.logo(ink), TRAY_SIZE));
    files.set(`${logoDir}/${theme}/tolvane-logo-pending.png`, render(sources.pending(ink), TRAY_SIZE));
    for (let frame = 0; frame < LOADING_FRAMES; frame++) {
      files.set(
        `${logoDir}/${theme}/loading/tolvane-logo-loading-${frame}.png`,
        render(sources.loading(ink, frame), TRAY_SIZE),
      );
    }
  }
  files.set(`${logoDir}/tolvane-logo-gray.ico`, ico(sources.gray()).bytes);
  const appIcon = ico(sources.app());
  files.set(`${logoDir}/icon.ico`, appIcon.bytes);
  files.set(`${logoDir}/tolvane-logo.png`, render(sources.app(), 275));
  // The window icon is the ICO's 256-pixel picture as raw RGBA, so the program needs no decoder.
  files.set('icons/window-icon-256.rgba', decodePng(appIcon.png256).rgba);
  return files;
}

const check = process.argv.includes('--check');
const files = drawAll();
const stale = [];
for (const [name, bytes] of files) {
  const path = join(pageDir, name);
  if (check) {
    if (!existsSync(path) || !readFileSync(path).equals(bytes)) stale.push(name);
  } else {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, bytes);
  }
}
if (check) {
  if (stale.length) {
    console.error(`pictures differ from their sources: ${stale.join(', ')}`);
    process.exit(1);
  }
  console.log(`${files.size} pictures match their sources`);
} else {
  console.log(`drew ${files.size} pictures into ${relative(process.cwd(), pageDir) || '.'}`);
}
