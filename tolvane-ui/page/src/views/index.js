import InstallStarted from './InstallStarted.vue';
import InstallUpdates from './InstallUpdates.vue';
import NoUpdates from './NoUpdates.vue';
import RestartInitiated from './RestartInitiated.vue';
import RestartRequired from './RestartRequired.vue';
import SomethingFailed from './SomethingFailed.vue';

// The view element for each view name; any other name shows nothing.
export const viewComponents = Object.freeze({
  NoUpdates,
  RestartRequired,
  RestartInitiated,
  InstallUpdates,
  InstallStarted,
  SomethingFailed,
});

export function viewComponent(name) {
  return Object.hasOwn(viewComponents, name) ? viewComponents[name] : null;
}
