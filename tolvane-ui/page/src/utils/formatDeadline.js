import { MESSAGE_LOCALE } from '../i18n.js';

const OPTIONS = Object.freeze({
  month: 'short',
  day: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hour12: true,
});

// Whether Unix seconds from the agent name a deadline: like a `last_reminded_at` of 0, a time at or
// before the epoch is an unset timestamp, not a date to show.
function hasDeadline(seconds) {
  return typeof seconds === 'number' && seconds > 0 && !Number.isNaN(new Date(seconds * 1000).getTime());
}

// The deadline text for Unix seconds, in the local time zone as it is now: "Dec 15, 2025, 04:00 PM".
// The formatter is made at each call, since one made earlier keeps the zone it was made in. Without a
// deadline the text is empty.
export function formatDeadline(seconds) {
  if (!hasDeadline(seconds)) {
    return '';
  }
  return new Intl.DateTimeFormat(MESSAGE_LOCALE, OPTIONS).format(new Date(seconds * 1000));
}
