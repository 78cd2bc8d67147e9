// The page's side of the native bridge. The framework injects `window.__app` at document start; every
// native call goes through it, so tests replace it with a fake.

function bridge() {
  const app = window.__app;
  if (!app) {
    throw new Error('Native bridge is not available');
  }
  return app;
}

// Invokes a named command with a JSON object of arguments; rejects with the native error text.
export async function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

// Listens to an app event sent to any target; resolves once the listener is in place.
export async function listen(event, handler) {
  return bridge().listen(event, handler);
}

export async function emit(event, payload) {
  return bridge().emit(event, payload);
}

// An image resource made by the native side from encoded bytes.
export class Image {
  constructor(rid) {
    this.rid = rid;
  }

  static async fromBytes(bytes) {
    const { rid } = await invoke('image:from_bytes', { bytes: Array.from(bytes) });
    return new Image(rid);
  }

  // Releases the native resource; an icon that was given the image keeps its own copy of the picture.
  async close() {
    await invoke('resources:close', { rid: this.rid });
  }
}

export class TrayIcon {
  constructor(id) {
    this.id = id;
  }

  // The tray icon with this id, or null while none exists.
  static async getById(id) {
    const found = await invoke('tray:get_by_id', { id });
    return found === null || found === undefined ? null : new TrayIcon(found);
  }

  async setIcon(image) {
    await invoke('tray:set_icon', { id: this.id, rid: image ? image.rid : null });
  }

  async setTooltip(text) {
    await invoke('tray:set_tooltip', { id: this.id, tooltip: text });
  }
}

// A whole file's bytes, through the file-read service and its scope.
export async function readFile(path) {
  return Uint8Array.from(await invoke('fs:read_file', { path }));
}

export function getCurrentWindow() {
  return {
    hide: () => invoke('window:hide'),
    minimize: () => invoke('window:minimize'),
  };
}
