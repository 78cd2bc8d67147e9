import { NotificationStatus, View } from '../constants.js';
import { invoke, listen } from '../native.js';
import { useComponentState } from './useComponentState.js';

// What an empty batch applies: a record that selects NoUpdates.
const NO_NOTIFICATION = Object.freeze({
  id: '',
  title: View.NoUpdates,
  status: NotificationStatus.Unspecified,
  created_at: 0,
  deadline_at: 0,
  last_reminded_at: 0,
  custom_message: null,
  packages: [],
});

export function useNotificationListener() {
  const { assignComponentData, previousComponent } = useComponentState();
  // Batches are numbered as they arrive; one that waited for the reminder while a newer one came is
  // out of date and is not applied over it.
  let latestBatch = 0;

  async function handleBatch(payload) {
    const batch = ++latestBatch;
    try {
      const { notifications, should_display_reminder: shouldDisplayReminder } = payload;
      if (notifications.length === 0) {
        if (previousComponent.value !== View.RestartInitiated) {
          assignComponentData(NO_NOTIFICATION);
        }
        return;
      }
      if (shouldDisplayReminder === true) {
        try {
          await invoke('display_reminder');
        } catch (error) {
          console.error('Error displaying reminder', error);
        }
      }
      if (batch !== latestBatch) {
        return;
      }
      assignComponentData(notifications[0]);
    } catch (error) {
      console.error('Error processing notification event', error);
    }
  }

  async function listenNotifications() {
    try {
      await listen('notification', (event) => handleBatch(event.payload));
    } catch (error) {
      console.error('Error setting up notification listener', error);
    }
  }

  return { listenNotifications };
}
