// Fixed values shared by the page's elements.

// Width of the panel frame in CSS pixels; the window is this plus the frame's margin on both sides.
export const PANEL_WIDTH = 340;
export const PANEL_MARGIN = 30;
export const ACCORDION_TRANSITION_MS = 300;

// The platform the page is built for: it selects the title bar and the light palette.
export const PLATFORM = 'windows';

// The maker's name: default title-bar text and default tray tooltip.
export const MAKER_NAME = 'Velmora';

// View names, the same texts as the native side's notification titles.
export const View = Object.freeze({
  Unassigned: 'Unassigned',
  NoUpdates: 'NoUpdates',
  RestartRequired: 'RestartRequired',
  RestartInitiated: 'RestartInitiated',
  InstallUpdates: 'InstallUpdates',
  InstallStarted: 'InstallStarted',
  SomethingFailed: 'SomethingFailed',
});

export const NotificationStatus = Object.freeze({
  Unspecified: 'Unspecified',
  Pending: 'Pending',
  InProgress: 'InProgress',
  Awaiting: 'Awaiting',
  Failed: 'Failed',
});

export const AlertType = Object.freeze({
  Success: 'success',
  Danger: 'danger',
  Warning: 'warning',
});

// Views that show an update or a restart under way.
export function isInProgressView(view) {
  return view === View.RestartInitiated || view === View.InstallStarted;
}
