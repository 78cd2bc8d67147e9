import { MESSAGE_LOCALE } from '../i18n.js';

const format = new Intl.DateTimeFormat(MESSAGE_LOCALE, {
  month: 'short',
  day: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hour12: true,
});

// The deadline text for Unix seconds, in the web view's local time zone: "Dec 15, 2025, 04:00 PM".
// A notification without a deadline (null), or with one no date can hold, has no deadline text.
export function formatDeadline(seconds) {
  if (typeof seconds !== 'number') {
    return '';
  }
  const instant = new Date(seconds * 1000);
  return Number.isNaN(instant.getTime()) ? '' : format.format(instant);
}
