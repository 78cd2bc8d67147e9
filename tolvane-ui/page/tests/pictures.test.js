import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { decodePng } from '../scripts/png.mjs';

const pageDir = join(import.meta.dirname, '..');
const logoDir = join(pageDir, 'public', 'assets', 'velmora-logo');

// The directory of an ICO file: one entry per image.
function icoImages(bytes) {
  expect([bytes.readUInt16LE(0), bytes.readUInt16LE(2)]).toEqual([0, 1]);
  return Array.from({ length: bytes.readUInt16LE(4) }, (_, i) => {
    const e = 6 + 16 * i;
    const size = bytes[e] || 256;
    const data = bytes.subarray(bytes.readUInt32LE(e + 12), bytes.readUInt32LE(e + 12) + bytes.readUInt32LE(e + 8));
    return { size, height: bytes[e + 1] || 256, bitCount: bytes.readUInt16LE(e + 6), data };
  });
}

const isPng = (data) => data.subarray(1, 4).toString('latin1') === 'PNG';

describe('pictures', () => {
  it.each(['tolvane-logo-gray.ico', 'icon.ico'])(
    '%s holds 256 (PNG), 64, 48, 32 and 16 pixel images of 32 bits',
    (name) => {
      const images = icoImages(readFileSync(join(logoDir, name)));
      expect(images.map(({ size, height }) => [size, height])).toEqual([
        [256, 256],
        [64, 64],
        [48, 48],
        [32, 32],
        [16, 16],
      ]);
      expect(images.map(({ bitCount }) => bitCount)).toEqual([32, 32, 32, 32, 32]);
      expect(images.map(({ data }) => isPng(data))).toEqual([true, false, false, false, false]);
      for (const { size, data } of images.slice(1)) {
        // BITMAPINFOHEADER: width, doubled height (colour + mask), 32 bits per pixel.
        expect([data.readUInt32LE(0), data.readInt32LE(4), data.readInt32LE(8), data.readUInt16LE(14)]).toEqual(
          [40, size, size * 2, 32],
        );
      }
      expect(decodePng(images[0].data).width).toBe(256);
    },
  );

  it('the window icon is the raw RGBA of the application icon at 256 pixels', () => {
    const [large] = icoImages(readFileSync(join(logoDir, 'icon.ico')));
    const { width, height, rgba } = decodePng(large.data);
    expect([width, height]).toEqual([256, 256]);
    const raw = readFileSync(join(pageDir, 'icons', 'window-icon-256.rgba'));
    expect(raw.length).toBe(262144);
    expect(raw.equals(rgba)).toBe(true);
  });

  it.each([
    ['tolvane-logo.png', 275],
    ['light-mode/tolvane-logo.png', 44],
    ['dark-mode/tolvane-logo-pending.png', 44],
    ['dark-mode/loading/tolvane-logo-loading-11.png', 44],
  ])('%s is an RGBA PNG of %i pixels square', (name, size) => {
    const { width, height, rgba } = decodePng(readFileSync(join(logoDir, name)));
    expect([width, height]).toEqual([size, size]);
    // Transparent corners: the picture is drawn on nothing.
    expect(rgba[3]).toBe(0);
  });

  it.each(['light-mode', 'dark-mode'])('the twelve %s loading frames are all different', (theme) => {
    const frames = Array.from({ length: 12 }, (_, i) =>
      decodePng(readFileSync(join(logoDir, theme, 'loading', `tolvane-logo-loading-${i}.png`))).rgba.toString('base64'),
    );
    expect(new Set(frames).size).toBe(12);
  });
});
