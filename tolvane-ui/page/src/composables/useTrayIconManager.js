import { effectScope, ref, watch } from 'vue';
import { MAKER_NAME, View, isInProgressView } from '../constants.js';
import { Image, TrayIcon, invoke, listen, readFile } from '../native.js';
import { useComponentState } from './useComponentState.js';

const TRAY_ID = 'tray';
const TRAY_LOOKUP_ATTEMPTS = 5;
const TRAY_LOOKUP_DELAY_MS = 300;
const LOADING_FRAME_COUNT = 12;
const LOADING_FRAME_MS = 200;

export const iconType = Object.freeze({ Light: 'Light', Dark: 'Dark' });

function themeFolder(dark) {
  return `/assets/velmora-logo/${dark ? 'dark-mode' : 'light-mode'}`;
}

const PENDING_VIEWS = new Set([View.RestartRequired, View.InstallUpdates, View.SomethingFailed]);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function loadAssetImage(path) {
  try {
    const response = await fetch(path);
    if (!response.ok) {
      throw new Error(`${path}: HTTP ${response.status}`);
    }
    return await Image.fromBytes(new Uint8Array(await response.arrayBuffer()));
  } catch (error) {
    console.error('Error fetching image:', error);
    throw new Error('Failed to fetch image');
  }
}

export async function loadFileImage(filePath) {
  console.log('filePath', filePath);
  try {
    return await Image.fromBytes(await readFile(filePath));
  } catch (error) {
    console.error('Error reading image file:', error);
    throw new Error('Failed to read image file');
  }
}

async function createTrayIconManager() {
  const { currentComponent } = useComponentState();

  let tray = null;
  const isDark = ref(false);
  const hasCustomLogos = ref(false);
  let loadingFrames = [];
  let animationTimer = null;
  let tooltipListenerRegistered = false;
  let rebuildInProgress = false;
  // Every update takes the next number; an update that finds a newer one under way after a wait
  // stops there, so overlapping updates end on the latest view's picture.
  let latestUpdate = 0;

  const currentTheme = () => (isDark.value ? iconType.Dark : iconType.Light);

  async function getCustomLogoFilePath(type) {
    try {
      const path = await invoke('get_tray_icon_path', { iconType: type });
      console.log('Custom logo file path loaded:', path);
      return path;
    } catch (error) {
      console.error('Error getting custom logo file path:', error);
      return undefined;
    }
  }

  async function getTrayIconWithRetry() {
    for (let attempt = 1; attempt <= TRAY_LOOKUP_ATTEMPTS; attempt++) {
      const found = await TrayIcon.getById(TRAY_ID);
      if (found) {
        return found;
      }
      if (attempt < TRAY_LOOKUP_ATTEMPTS) {
        await sleep(TRAY_LOOKUP_DELAY_MS);
      }
    }
    console.warn(`TrayIcon.getById('tray') returned null after ${TRAY_LOOKUP_ATTEMPTS} attempts`);
    return null;
  }

  async function setTrayTooltipText(text) {
    if (!tray) {
      tray = await TrayIcon.getById(TRAY_ID);
      if (!tray) {
        return;
      }
    }
    try {
      await tray.setTooltip(text || MAKER_NAME);
    } catch (error) {
      console.error('Error setting tray tooltip:', error);
    }
  }

  async function acquireTrayIcon(withRetry) {
    tray = withRetry ? await getTrayIconWithRetry() : await TrayIcon.getById(TRAY_ID);
    if (!tray) {
      // The icon is given up: an animation must not come back on whatever icon is found later.
      stopLoadingAnimation();
    }

    if (!tooltipListenerRegistered) {
      try {
        await listen('set-tray-tooltip', (event) => {
          const text = typeof event.payload === 'string' ? event.payload.trim() : '';
          setTrayTooltipText(text).catch((error) => console.error('Error setting tray tooltip:', error));
        });
        tooltipListenerRegistered = true;
      } catch (error) {
        console.error('Error listening for tray tooltip updates:', error);
      }
    }

    const light = await getCustomLogoFilePath(iconType.Light);
    const dark = await getCustomLogoFilePath(iconType.Dark);
    const isPath = (path) => typeof path === 'string' && path.length > 0;
    if (isPath(light) && isPath(dark)) {
      hasCustomLogos.value = true;
      console.log('Custom logos found - Light:', light, 'Dark:', dark);
    } else {
      hasCustomLogos.value = false;
      console.log('Custom logos not found or incomplete');
    }

    if (!tray) {
      console.warn('Tray icon not yet available — will be acquired on next icon update');
    }
  }

  // Hands an image to the icon found last; a failure leaves the icon's previous image.
  function setTrayImage(image, failureText = 'Error setting icon:') {
    if (tray) {
      return tray.setIcon(image).catch((error) => console.error(failureText, error));
    }
    return Promise.resolve();
  }

  // A picture made for one update is released once the icon has taken its copy, or at once when a
  // newer update made it stale, so that the native side holds no resource per view change. The
  // loading frames are kept for reuse instead.
  function releaseImage(image) {
    image.close().catch((error) => console.error('Error releasing image:', error));
  }
  function showPicture(image) {
    setTrayImage(image).finally(() => releaseImage(image));
  }

  // Loads the twelve frames of the current theme; they are kept only while that theme is current.
  async function preloadLoadingFrames() {
    const dark = isDark.value;
    const folder = themeFolder(dark);
    const frames = await Promise.all(
      Array.from({ length: LOADING_FRAME_COUNT }, (_, i) =>
        loadAssetImage(`${folder}/loading/tolvane-logo-loading-${i}.png`),
      ),
    );
    if (isDark.value === dark) {
      loadingFrames = frames;
    }
    return frames;
  }

  function stopLoadingAnimation() {
    if (animationTimer !== null) {
      clearInterval(animationTimer);
      animationTimer = null;
    }
  }

  async function startLoadingAnimation(isLatest) {
    let frames = loadingFrames;
    if (frames.length !== LOADING_FRAME_COUNT) {
      try {
        frames = await preloadLoadingFrames();
      } catch {
        return; // the icon keeps its previous image
      }
    }
    if (!isLatest()) {
      return;
    }
    // At most one timer: a timer of an earlier update never survives a new start.
    stopLoadingAnimation();
    setTrayImage(frames[0], 'Error setting initial loading icon:');
    let frame = 0;
    animationTimer = setInterval(() => {
      // After a theme change the frames of the new theme take over once they are loaded.
      const current = loadingFrames.length === LOADING_FRAME_COUNT ? loadingFrames : frames;
      frame = (frame + 1) % LOADING_FRAME_COUNT;
      setTrayImage(current[frame], 'Error updating loading icon:');
    }, LOADING_FRAME_MS);
  }

  async function updateTrayIcon(view) {
    const update = ++latestUpdate;
    const isLatest = () => update === latestUpdate;

    if (!tray) {
      const found = await TrayIcon.getById(TRAY_ID);
      if (!isLatest()) {
        return;
      }
      tray = found;
      if (!tray) {
        stopLoadingAnimation();
        return;
      }
    }
    stopLoadingAnimation();
    isDark.value = (await invoke('check_is_dark_themed')) === true;
    if (!isLatest()) {
      return;
    }

    if (hasCustomLogos.value) {
      const path = await getCustomLogoFilePath(currentTheme());
      if (!isLatest()) {
        return;
      }
      if (path) {
        try {
          const image = await loadFileImage(path);
          if (isLatest()) {
            showPicture(image);
          } else {
            releaseImage(image);
          }
          return;
        } catch (error) {
          console.warn('Custom logo failed, using default:', error);
        }
      }
    }

    // The picture is set without waiting for it; it is dropped when a newer update came meanwhile.
    const folder = themeFolder(isDark.value);
    if (isInProgressView(view)) {
      startLoadingAnimation(isLatest);
      return;
    }
    const file = PENDING_VIEWS.has(view) ? 'tolvane-logo-pending.png' : 'tolvane-logo.png';
    loadAssetImage(`${folder}/${file}`).then(
      (image) => (isLatest() ? showPicture(image) : releaseImage(image)),
      () => {},
    );
  }

  function updateTrayIconLogged(view) {
    updateTrayIcon(view).catch((error) => console.error('Error updating tray icon:', error));
  }

  // Set-up.
  await acquireTrayIcon(false);

  await listen('tray-icon-ready', async () => {
    if (rebuildInProgress) {
      return;
    }
    rebuildInProgress = true;
    try {
      await acquireTrayIcon(true);
    } catch (error) {
      console.error('Error acquiring the tray icon:', error);
    }
    try {
      await updateTrayIcon(currentComponent.value);
    } catch (error) {
      console.error('Error updating tray icon:', error);
    }
    rebuildInProgress = false;
  });

  effectScope(true).run(() => {
    // At once, so that an animation started right after a theme change never takes the old frames.
    watch(
      isDark,
      () => {
        loadingFrames = [];
        if (animationTimer !== null) {
          preloadLoadingFrames().catch(() => {});
        }
      },
      { flush: 'sync' },
    );
    watch(
      currentComponent,
      (view, previous) => {
        // Between two in-progress views the running animation goes on undisturbed.
        if (isInProgressView(previous) && isInProgressView(view)) {
          return;
        }
        updateTrayIconLogged(view);
      },
      { immediate: true },
    );
  });

  return {
    hasCustomLogos,
    getCustomLogoFilePath,
    iconType,
    setTrayTooltipText,
  };
}

let manager = null;

// The shared tray-icon manager: every caller awaits the same set-up, which runs once.
export function useTrayIconManager() {
  manager ??= createTrayIconManager();
  return manager;
}
