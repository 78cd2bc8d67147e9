import { invoke } from '../native.js';

// The console as it is when the script loads, before the wrappers replace it. Failures to forward are
// written through these only, so that they are never forwarded again.
const saved = {
  log: console.log,
  error: console.error,
  warn: console.warn,
  debug: console.debug,
};

const FORWARDED_LEVELS = ['log', 'error', 'warn', 'debug'];

let initialised = false;

function formatOne(value) {
  if (typeof value === 'string') {
    return value;
  }
  if (value instanceof Error) {
    return `${value.name}: ${value.message}\n${value.stack ?? ''}`;
  }
  try {
    // undefined, functions and symbols have no JSON text: they become the empty text.
    return JSON.stringify(value, null, 2) ?? '';
  } catch {
    // Circular structures and big integers.
    try {
      return String(value);
    } catch {
      return '';
    }
  }
}

// One text for the arguments of one console call.
export function formatLogArguments(args) {
  return args.map(formatOne).join(' ');
}

export function sendLogToBackend(level, message) {
  if (!initialised) {
    return;
  }
  invoke('log_frontend_message', { level, message }).catch((error) => {
    saved.error.call(console, 'Failed to send log to backend:', error);
  });
}

export function initConsoleLogger() {
  if (initialised) {
    saved.log.call(console, '[Console Logger] Already initialized');
    return;
  }
  initialised = true;
  for (const level of FORWARDED_LEVELS) {
    const original = saved[level];
    console[level] = (...args) => {
      sendLogToBackend(level, formatLogArguments(args));
      original.apply(console, args);
    };
  }
  saved.log.call(console, '[Console Logger] Frontend console logging initialized');
  sendLogToBackend('log', 'Frontend console logging initialized');
}
