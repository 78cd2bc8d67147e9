import { describe, expect, it } from 'vitest';
import { defineComponent, h } from 'vue';
import { mount } from '@vue/test-utils';
import { useI18n } from 'vue-i18n';
import { createMessages, MESSAGE_LOCALE } from '../src/i18n.js';
import enUS from '../src/locales/en-US.json';

// Every single text of the page, in the catalogue's order.
const texts = [
  ['components.footer', 'Managed by your IT Administrators'],
  ['components.applicationTransparencyAccordion.title', 'Software Updates'],
  ['components.restartInstructions.instruction', 'Before you restart:'],
  ['components.connectionInstructions.instruction', 'Keep in mind:'],
  ['views.noUpdates.title', 'No Action Required'],
  ['views.noUpdates.status', 'Your computer is currently up to date.'],
  ['views.installStarted.title', 'Installing Updates'],
  [
    'views.installStarted.description',
    'Your computer is preparing to install updates. Other scheduled updates may also be applied at this time.',
  ],
  ['views.installStarted.restartNote', 'No restart is required at this time.'],
  ['views.installStarted.status', 'Preparing to install updates'],
  ['views.installUpdates.title', 'Updates Required'],
  ['views.installUpdates.description', 'An update is available and will install while you work.'],
  [
    'views.installUpdates.applicationsNote',
    'Some applications might close as other scheduled updates are applied.',
  ],
  ['views.installUpdates.restartNote', 'No restart is required at this time.'],
  ['views.installUpdates.installBy', 'Your computer must update by'],
  ['views.installUpdates.installButton', 'Install Updates'],
  ['views.restartInitiated.title', 'Preparing for Restart'],
  ['views.restartInitiated.description', 'The system must restart for updates to complete.'],
  ['views.restartInitiated.status', 'Your computer is preparing to restart'],
  ['views.restartRequired.title', 'Restart Required'],
  ['views.restartRequired.description', 'A software update requires a system restart.'],
  ['views.restartRequired.restartBy', 'Your computer must restart by'],
  ['views.restartRequired.restartButton', 'Restart Now'],
  ['views.somethingFailed.title', 'Issue Detected'],
  [
    'views.somethingFailed.description',
    "Something went wrong. We're retrying automatically, no action needed.",
  ],
];

const lists = [
  [
    'components.restartInstructions.steps',
    ['Keep the computer plugged in', 'Ensure the computer is unlocked', 'Save your work'],
  ],
  ['components.connectionInstructions.steps', ['Make sure you are connected to the internet.']],
];

const catalogueOrder = [
  'components.footer',
  'components.applicationTransparencyAccordion.title',
  'components.restartInstructions.instruction',
  'components.restartInstructions.steps',
  'components.connectionInstructions.instruction',
  'components.connectionInstructions.steps',
  ...texts.slice(4).map(([key]) => key),
];

function leafKeys(node, prefix = '') {
  return Object.entries(node).flatMap(([name, value]) => {
    const key = prefix ? `${prefix}.${name}` : name;
    return value && typeof value === 'object' && !Array.isArray(value) ? leafKeys(value, key) : [key];
  });
}

describe('message catalogue', () => {
  it('holds exactly the page texts and lists, in order', () => {
    expect(leafKeys(enUS)).toEqual(catalogueOrder);
  });

  it('runs in composition mode with en-US as locale and fallback', () => {
    const i18n = createMessages();
    expect(i18n.mode).toBe('composition');
    expect(MESSAGE_LOCALE).toBe('en-US');
    expect(i18n.global.locale.value).toBe('en-US');
    expect(i18n.global.fallbackLocale.value).toBe('en-US');
    expect(i18n.global.availableLocales).toEqual(['en-US']);
  });

  // A text with a placeholder or a special character of the library would come back altered.
  it.each(texts)('translates %s verbatim', (key, text) => {
    const { t, te } = createMessages().global;
    expect(te(key, 'en-US')).toBe(true);
    expect(t(key)).toBe(text);
    expect(t(key, { name: 'x', 0: 'y' })).toBe(text);
  });

  it.each(lists)('returns %s as a raw list in order', (key, items) => {
    const { tm } = createMessages().global;
    expect(tm(key)).toEqual(items);
  });

  it('has no text for a key outside the catalogue', () => {
    const { te } = createMessages().global;
    expect(te('views.noUpdates.description')).toBe(false);
    expect(te('components.header')).toBe(false);
  });

  it('renders texts and list items in a component', () => {
    const Probe = defineComponent({
      setup() {
        const { t, tm } = useI18n();
        return () =>
          h('div', [
            h('h1', t('views.restartRequired.title')),
            h('p', t('views.somethingFailed.description')),
            h(
              'ul',
              tm('components.restartInstructions.steps').map((step) => h('li', step)),
            ),
          ]);
      },
    });
    const wrapper = mount(Probe, { global: { plugins: [createMessages()] } });
    expect(wrapper.get('h1').text()).toBe('Restart Required');
    expect(wrapper.get('p').text()).toBe(
      "Something went wrong. We're retrying automatically, no action needed.",
    );
    expect(wrapper.findAll('li').map((li) => li.text())).toEqual(lists[0][1]);
  });
});
