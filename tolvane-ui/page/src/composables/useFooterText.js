import { computed, ref } from 'vue';
import { i18n } from '../i18n.js';
import { listen } from '../native.js';
import { createShared } from './shared.js';
import { nonEmptyText } from './useTitlebarText.js';

export const useFooterText = createShared(() => {
  const brandingText = ref(null);
  const footerText = computed(() =>
    (nonEmptyText(brandingText.value) ? brandingText.value : i18n.global.t('components.footer')).trim(),
  );

  // Makes the engine lay the footer out again, for a text whose line count changed.
  function forceFooterWidthRecalculation() {
    try {
      const element = document.querySelector('footer .two-lines-limit');
      if (!element) {
        throw new Error('Footer element not found for recalculation.');
      }
      const display = element.style.display;
      element.style.display = 'none';
      void element.offsetHeight;
      element.style.display = display;
    } catch (error) {
      console.error('Error manipulating footer DOM:', error);
    }
  }

  return { brandingText, footerText, forceFooterWidthRecalculation };
});

export async function listenBrandingMessage() {
  const { brandingText } = useFooterText();
  try {
    await listen('set-branding-message', (event) => {
      brandingText.value = event.payload;
    });
  } catch (error) {
    console.error('Error setting up set-branding-message listener', error);
  }
}
