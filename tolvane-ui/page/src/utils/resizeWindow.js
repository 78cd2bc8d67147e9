import { invoke } from '../native.js';
import { PANEL_MARGIN, PANEL_WIDTH } from '../constants.js';

// Fits the window to the panel frame: its inner height plus the frame's margin above and below, plus
// `extra` for content that is still opening.
export async function resizeWindowToContent(extra = 0) {
  const container = document.getElementById('tray-container');
  if (!container) {
    console.error('Container element not found');
    return;
  }
  const width = PANEL_WIDTH + 2 * PANEL_MARGIN;
  const height = container.clientHeight + 2 * PANEL_MARGIN + extra;
  try {
    await invoke('resize_window', { width, height });
    console.log(`Window was successfully resized. Width: ${width}, height: ${height}`);
  } catch (error) {
    console.error('Error invoking resize_window:', error);
  }
}
