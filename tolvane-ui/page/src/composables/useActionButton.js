import { computed, getCurrentInstance } from 'vue';
import { View } from '../constants.js';
import { invoke } from '../native.js';
import { useComponentState } from './useComponentState.js';

// The accept button of RestartRequired and InstallUpdates: accepts the notification through the native
// side, then switches to `targetView` (or to SomethingFailed when the native side refuses).
export function useActionButton(props, emit, targetView) {
  const { componentProps, handleChangeComponent } = useComponentState();
  const instance = getCurrentInstance();
  const packages = computed(() => componentProps.value.packages);

  // A batch may replace this view while the native side answers; the answer still switches the view.
  function changeComponent(view, viewProps) {
    if (instance.isUnmounted) {
      handleChangeComponent(view, viewProps);
    } else {
      emit('changeComponent', view, viewProps);
    }
  }

  async function onClick() {
    if (props.isForDemo) {
      changeComponent(targetView, { packages: componentProps.value.packages });
      return;
    }
    try {
      await invoke('dismiss_notification', { notificationId: props.notificationId });
      changeComponent(targetView, { packages: componentProps.value.packages });
    } catch (error) {
      console.error('Error dismissing notification', error);
      changeComponent(View.SomethingFailed, {});
    }
  }

  return { packages, onClick };
}

// The store's package list, for the views that show one.
export function useStorePackages() {
  const { componentProps } = useComponentState();
  return computed(() => componentProps.value.packages);
}

export function hasItems(list) {
  return Array.isArray(list) && list.length > 0;
}
