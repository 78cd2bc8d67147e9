import { ref, shallowRef, watch } from 'vue';
import { NotificationStatus, View, isInProgressView } from '../constants.js';
import { formatDeadline } from '../utils/formatDeadline.js';
import { resizeWindowToContent } from '../utils/resizeWindow.js';
import { createShared } from './shared.js';

// The view store: which view the panel shows and with which properties.
export const useComponentState = createShared(() => {
  const currentComponent = ref(View.NoUpdates);
  const componentProps = shallowRef({});
  // The view chosen by the latest batch; buttons and demo keys leave it alone.
  const previousComponent = ref(null);

  function assignComponentData(notification) {
    const keptPackages = isInProgressView(currentComponent.value)
      ? componentProps.value.packages
      : undefined;
    componentProps.value = {};

    // A notification the agent has not reminded the user of yet is not shown.
    if (notification.last_reminded_at === null || notification.last_reminded_at === 0) {
      currentComponent.value = View.NoUpdates;
      previousComponent.value = View.NoUpdates;
      return;
    }
    if (keptPackages !== undefined) {
      componentProps.value = { packages: keptPackages };
    }

    const customMessage = notification.custom_message ?? null;
    switch (notification.status) {
      case NotificationStatus.Failed:
        currentComponent.value = View.SomethingFailed;
        componentProps.value = {};
        break;
      case NotificationStatus.Awaiting:
      case NotificationStatus.InProgress:
        if (isInProgressView(currentComponent.value)) {
          break;
        }
        componentProps.value = { customMessage, packages: notification.packages };
        if (notification.title === View.RestartRequired) {
          currentComponent.value = View.RestartInitiated;
        } else if (notification.title === View.InstallUpdates) {
          currentComponent.value = View.InstallStarted;
        }
        break;
      default: {
        const props = {
          notificationId: notification.id,
          customMessage,
          packages: notification.packages,
        };
        if (notification.title === View.RestartRequired) {
          props.restartDeadline = formatDeadline(notification.deadline_at);
        } else if (notification.title === View.InstallUpdates) {
          props.installDeadline = formatDeadline(notification.deadline_at);
        }
        currentComponent.value = notification.title;
        componentProps.value = props;
      }
    }
    previousComponent.value = currentComponent.value;
  }

  function handleChangeComponent(view, props) {
    currentComponent.value = view;
    componentProps.value = props;
  }

  // Every new view and every replacement of the properties fits the window to the panel, measured once
  // the page shows the new content, so the height is that of what is on screen.
  watch([currentComponent, componentProps], () => resizeWindowToContent(), { flush: 'post' });

  return {
    currentComponent,
    componentProps,
    previousComponent,
    assignComponentData,
    handleChangeComponent,
  };
});
