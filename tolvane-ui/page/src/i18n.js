import { createI18n } from 'vue-i18n';
import enUS from './locales/en-US.json';

// The page has one locale, which is also its fallback.
export const MESSAGE_LOCALE = 'en-US';

export function createMessages() {
  return createI18n({
    legacy: false,
    locale: MESSAGE_LOCALE,
    fallbackLocale: MESSAGE_LOCALE,
    messages: { [MESSAGE_LOCALE]: enUS },
  });
}

// The catalogue installed into the page's application; stores outside elements read it too.
export const i18n = createMessages();
