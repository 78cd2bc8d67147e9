import { describe, expect, it, vi } from 'vitest';
import { captureConsole, deferred, installBridge } from './support/bridge.js';

async function freshLogger() {
  vi.resetModules();
  return import('../src/utils/consoleLogger.js');
}

function circular() {
  const value = { name: 'loop' };
  value.self = value;
  return value;
}

function errorWith(name, message, stack) {
  const error = new Error(message);
  error.name = name;
  error.stack = stack;
  return error;
}

describe('formatLogArguments', () => {
  it.each([
    ['a string unchanged', ['plain text'], 'plain text'],
    ['the example of a string, an object and a number', ['Loaded', { id: 'n-1' }, 5], 'Loaded {\n  "id": "n-1"\n} 5'],
    ['an error as name, message, line break and stack', [errorWith('TypeError', 'bad', 'at here')], 'TypeError: bad\nat here'],
    ['an error without a stack', [errorWith('Error', 'no stack', undefined)], 'Error: no stack\n'],
    ['a circular structure by its default conversion', [circular()], '[object Object]'],
    ['a big integer by its default conversion', [12n], '12'],
    ['undefined, a function and a symbol as empty texts', ['a', undefined, () => 1, Symbol('s'), 'b'], 'a    b'],
    ['null, booleans and arrays as JSON', [null, true, [1, 'x']], 'null true [\n  1,\n  "x"\n]'],
    ['no arguments as the empty text', [], ''],
  ])('formats %s', async (_, args, text) => {
    const { formatLogArguments } = await freshLogger();
    expect(formatLogArguments(args)).toBe(text);
  });
});

describe('initConsoleLogger', () => {
  it('forwards log, error, warn and debug at their levels and still writes them', async () => {
    const out = captureConsole();
    const bridge = installBridge();
    const { initConsoleLogger } = await freshLogger();
    initConsoleLogger();

    console.log('one', { a: 1 });
    console.error('two');
    console.warn('three');
    console.debug('four');
    console.info('not forwarded');
    await Promise.resolve();

    expect(bridge.of('log_frontend_message').map((c) => c.args)).toEqual([
      { level: 'log', message: 'Frontend console logging initialized' },
      { level: 'log', message: 'one {\n  "a": 1\n}' },
      { level: 'error', message: 'two' },
      { level: 'warn', message: 'three' },
      { level: 'debug', message: 'four' },
    ]);
    expect(out.spies.log).toHaveBeenCalledWith('one', { a: 1 });
    expect(out.spies.error).toHaveBeenCalledWith('two');
    expect(out.spies.info).toHaveBeenCalledWith('not forwarded');
    expect(out.lines('log')[0]).toBe('[Console Logger] Frontend console logging initialized');
  });

  it('does not wait for the native side before writing', async () => {
    captureConsole();
    const pending = deferred();
    installBridge({ log_frontend_message: () => pending.promise });
    const { initConsoleLogger } = await freshLogger();
    initConsoleLogger();
    const spy = vi.spyOn(console, 'log');
    console.log('at once');
    expect(spy).toHaveBeenCalledWith('at once');
  });

  it('wraps only once when called again', async () => {
    const out = captureConsole();
    const bridge = installBridge();
    const { initConsoleLogger } = await freshLogger();
    initConsoleLogger();
    const wrapper = console.log;
    initConsoleLogger();

    expect(console.log).toBe(wrapper);
    expect(out.lines('log')).toContain('[Console Logger] Already initialized');
    console.log('once');
    await Promise.resolve();
    expect(bridge.of('log_frontend_message').filter((c) => c.args.message === 'once')).toHaveLength(1);
  });

  it('reports a failed forward through the saved console only, never forwarding it again', async () => {
    const out = captureConsole();
    const bridge = installBridge({
      log_frontend_message: () => {
        throw 'log channel closed';
      },
    });
    const { initConsoleLogger } = await freshLogger();
    initConsoleLogger();
    console.error('boom');
    await vi.waitFor(() => expect(out.spies.error).toHaveBeenCalledTimes(3));

    expect(out.spies.error.mock.calls).toEqual([
      ['boom'],
      ['Failed to send log to backend:', 'log channel closed'],
      ['Failed to send log to backend:', 'log channel closed'],
    ]);
    // The start line and "boom": nothing about the failures themselves.
    expect(bridge.of('log_frontend_message')).toHaveLength(2);
  });

  it('sends nothing before it is initialised', async () => {
    captureConsole();
    const bridge = installBridge();
    const { sendLogToBackend } = await freshLogger();
    sendLogToBackend('log', 'too early');
    expect(bridge.calls).toEqual([]);
  });
});
