import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const source = readFileSync(join(import.meta.dirname, '..', 'index.html'), 'utf8');

function parse(html) {
  return new DOMParser().parseFromString(html, 'text/html');
}

describe('page document', () => {
  const doc = parse(source);

  it('is an HTML5 document whose root names the language and the platform', () => {
    expect(source.startsWith('<!doctype html>')).toBe(true);
    const root = doc.documentElement;
    expect(root.getAttribute('lang')).toBe('en');
    expect(root.getAttribute('--tolvane-platform')).toBe('windows');
  });

  it('has the character set, viewport and title in its head, and nothing else but the build entry', () => {
    const head = [...doc.head.children].map((el) => el.outerHTML);
    expect(head).toEqual([
      '<meta charset="UTF-8">',
      '<meta name="viewport" content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=0">',
      '<title>Brisvale</title>',
    ]);
  });

  it('has a body of class "body" with one empty mount point and the module entry', () => {
    expect(doc.body.className).toBe('body');
    const [mount, entry, ...rest] = doc.body.children;
    expect(rest).toEqual([]);
    expect(mount.id).toBe('app');
    expect(mount.childNodes.length).toBe(0);
    expect(entry.tagName).toBe('SCRIPT');
    expect(entry.getAttribute('type')).toBe('module');
    expect(entry.getAttribute('src')).toBe('/src/main.js');
  });
});
