import { View } from '../constants.js';
import { formatDeadline } from '../utils/formatDeadline.js';
import { useComponentState } from './useComponentState.js';

const DEMO_DEADLINE_SECONDS = 3600;

// The one installed key handler, or null.
let keyHandler = null;

export function useDemoMode() {
  const { componentProps, handleChangeComponent } = useComponentState();

  function onKeyDown(event) {
    // Only the physical key counts, so modifiers change nothing.
    const deadline = () => formatDeadline(Math.floor(Date.now() / 1000) + DEMO_DEADLINE_SECONDS);
    switch (event.code) {
      case 'Digit0':
      case 'Numpad0':
        handleChangeComponent(View.NoUpdates, {});
        break;
      case 'Digit1':
      case 'Numpad1':
        handleChangeComponent(View.RestartRequired, {
          restartDeadline: deadline(),
          isForDemo: true,
          packages: componentProps.value.packages,
        });
        break;
      case 'Digit2':
      case 'Numpad2':
        handleChangeComponent(View.InstallUpdates, {
          installDeadline: deadline(),
          isForDemo: true,
          packages: componentProps.value.packages,
        });
        break;
      default:
        break;
    }
  }

  function setupDemoMode() {
    cleanupDemoModeListener();
    keyHandler = onKeyDown;
    window.addEventListener('keydown', keyHandler);
  }

  function cleanupDemoModeListener() {
    if (keyHandler) {
      window.removeEventListener('keydown', keyHandler);
      keyHandler = null;
    }
  }

  return { setupDemoMode, cleanupDemoModeListener };
}
