// The end-to-end tests' page: it reports everything it receives through the program's own log (each
// line "[FRONTEND] page ..."), asks for a reminder when a batch says so, re-measures on a text-scale
// change, accepts the first notification it is sent, and probes a few commands at start.
const app = window.__app;
const report = (text) => app.invoke('log_frontend_message', { level: 'log', message: 'page ' + text });
const outcome = async (what, call) => {
  try {
    await report(what + ' ok ' + JSON.stringify(await call()));
  } catch (e) {
    await report(what + ' error ' + e);
  }
};

const events = ['notification', 'set-branding-message', 'set-tray-tooltip', 'set-titlebar-title', 'health',
  'tray-icon-ready', 'text_scale_factor_change'];
let accepted = false;

async function onEvent(name, payload) {
  await report('event ' + name + ' ' + JSON.stringify(payload));
  if (name === 'notification' && payload.should_display_reminder && payload.notifications.length) {
    await outcome('display_reminder', () => app.invoke('display_reminder'));
    if (!accepted) {
      accepted = true;
      const id = payload.notifications[0].id;
      await outcome('dismiss_notification', () => app.invoke('dismiss_notification', { notificationId: id }));
    }
  }
  if (name === 'text_scale_factor_change') {
    await outcome('resize_window', () => app.invoke('resize_window', { width: 400, height: 300 }));
  }
}

(async () => {
  for (const name of events) await app.listen(name, (e) => { onEvent(name, e.payload); });
  await outcome('resize_window', () => app.invoke('resize_window', { width: 400, height: 300 }));
  await outcome('get_demo_mode', () => app.invoke('get_demo_mode'));
  await outcome('check_is_dark_themed', () => app.invoke('check_is_dark_themed'));
  await outcome('get_tray_icon_path', () => app.invoke('get_tray_icon_path', { iconType: 'Light' }));
  await outcome('get_tray_icon_path light', () => app.invoke('get_tray_icon_path', { iconType: 'light' }));
  await outcome('resize_window text', () => app.invoke('resize_window', { width: '400', height: 300 }));
  await outcome('dismiss_notification bad', () => app.invoke('dismiss_notification', {}));
  await outcome('get_latest_health', () => app.invoke('get_latest_health'));
  await outcome('get_latest_notifications', () => app.invoke('get_latest_notifications'));
  await outcome('no_such_command', () => app.invoke('no_such_command'));
  await app.emit('frontend-ready');
  await app.emit('frontend-ready');
  await report('ready');
})().catch((e) => report('failed ' + e));
