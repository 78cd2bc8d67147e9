import { invoke } from '../native.js';
import { PANEL_MARGIN, PANEL_WIDTH } from '../constants.js';

// Content that is still opening (a package list whose row grows over a transition): each entry answers
// the pixels its element has yet to grow by.
const opening = new Set();

// The height last asked of the window, or null before the first resize.
let askedHeight = null;

// Registers content that opens over time; the returned function removes it.
export function addOpeningContent(remaining) {
  opening.add(remaining);
  return () => opening.delete(remaining);
}

function openingHeight() {
  let sum = 0;
  for (const remaining of opening) {
    sum += Math.max(0, remaining());
  }
  return sum;
}

// The window height for the panel frame: its inner height, plus what of the view is scrolled out of
// sight when the window is shorter than the panel, plus the frame's margin above and below.
function windowHeight(container, extra) {
  const main = container.querySelector('main');
  const hidden = main ? Math.max(0, main.scrollHeight - main.clientHeight) : 0;
  return container.clientHeight + hidden + 2 * PANEL_MARGIN + extra;
}

// Fits the window to the panel frame plus `extra`. By default `extra` is the height that content still
// opening will add, so that a resize during an opening fits the panel as it will be, not as it is.
export async function resizeWindowToContent(extra = openingHeight()) {
  const container = document.getElementById('tray-container');
  if (!container) {
    console.error('Container element not found');
    return;
  }
  const width = PANEL_WIDTH + 2 * PANEL_MARGIN;
  const height = windowHeight(container, extra);
  askedHeight = height;
  try {
    await invoke('resize_window', { width, height });
    console.log(`Window was successfully resized. Width: ${width}, height: ${height}`);
  } catch (error) {
    console.error('Error invoking resize_window:', error);
  }
}

// Keeps the window fitted whenever the panel's size changes, not only at the moments that resize on
// purpose: a branding text or a second batch that arrives after the window was fitted. The returned
// observer watches the elements the caller gives it. It asks nothing before the first resize (until
// then the window keeps the size it was created with) and nothing when the height to ask for is the
// one asked last: during an opening the panel grows every frame, towards a height already asked for.
export function followContentSize() {
  return new ResizeObserver(() => {
    const container = document.getElementById('tray-container');
    if (askedHeight === null || !container) {
      return;
    }
    const extra = openingHeight();
    // Less than a pixel is the rounding of a height measured mid-transition.
    if (Math.abs(windowHeight(container, extra) - askedHeight) >= 1) {
      resizeWindowToContent(extra);
    }
  });
}
