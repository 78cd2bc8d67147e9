import { computed, ref } from 'vue';
import { MAKER_NAME } from '../constants.js';
import { listen } from '../native.js';
import { createShared } from './shared.js';

function nonEmptyText(value) {
  return typeof value === 'string' && value.length > 0;
}

export const useTitlebarText = createShared(() => {
  const titlebarText = ref(null);
  // An empty text falls back to the maker's name; spaces only count as a text and trim to nothing.
  const displayTitlebarText = computed(() =>
    (nonEmptyText(titlebarText.value) ? titlebarText.value : MAKER_NAME).trim(),
  );
  return { titlebarText, displayTitlebarText };
});

export async function listenTitlebarTitle() {
  const { titlebarText } = useTitlebarText();
  try {
    await listen('set-titlebar-title', (event) => {
      titlebarText.value = event.payload;
    });
  } catch (error) {
    console.error('Error setting up set-titlebar-title listener', error);
  }
}

export { nonEmptyText };
