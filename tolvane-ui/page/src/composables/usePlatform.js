import { PLATFORM } from '../constants.js';

export function usePlatform() {
  return { isWindows: PLATFORM === 'windows' };
}
