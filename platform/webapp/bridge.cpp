/*
 * The script returned here gives a page a frozen window.__app object for calling the native side
 * and receiving its events. Calls are packed as JSON text and posted on one message channel, and
 * the promise for each settles with the parsed answer or rejects with a plain string. Event
 * listeners stay in a page-side map under numeric ids. The native side learns only the event name
 * and the id, so dispatch matches listeners by event name itself.
 */
#include "webapp/bridge.h"

namespace tolvane::webapp {

// Injected at document start into the top frame of every window. Messages go to the native side as JSON
// text; answers come back as JSON text (or an error message) and events arrive through __dispatch with an
// object built by the native side's JSON serialiser.
const char* bridge_script() {
  // A second run returns early, so existing listeners and ids survive. A listener enters the map
  // before event:listen is sent, so an event arriving ahead of the answer still finds it; a
  // refusal takes it out again. A once listener is removed before its handler runs, so a dispatch
  // from inside that handler cannot call it twice. An exception in one handler is logged and the
  // others still run. The text must not contain the raw string's closing delimiter.
  return R"JS((function () {
  'use strict';
  if (window.__app) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.app;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  var nextId = 1;

  function errorText(e) {
    if (e && typeof e === 'object' && 'message' in e) return String(e.message);
    return String(e);
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(
      function (r) { return (r === undefined || r === null) ? null : JSON.parse(r); },
      function (e) { throw errorText(e); });
  }

  function register(event, handler, once) {
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler, once: once });
    return invoke('event:listen', { event: String(event), handler: id }).then(
      function () { return id; },
      function (e) { listeners.delete(id); throw e; });
  }

  function unlisten(id) {
    var l = listeners.get(id);
    if (!l) return Promise.resolve(null);
    listeners.delete(id);
    return invoke('event:unlisten', { event: l.event, handler: id });
  }

  function dispatch(message) {
    listeners.forEach(function (l, id) {
      if (l.event !== message.event) return;
      if (l.once) unlisten(id).catch(function () {});
      try {
        l.handler({ event: message.event, id: id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function emit(event, payload) {
    return invoke('event:emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  document.addEventListener('mousedown', function (e) {
    var t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute('data-app-drag-region')) return;
    var op = e.detail === 2 ? 'window:internal_toggle_maximize' : 'window:start_dragging';
    invoke(op).catch(function () {});
  }, true);

  Object.defineProperty(window, '__app', {
    value: Object.freeze({
      invoke: invoke,
      listen: function (event, handler) { return register(event, handler, false); },
      once: function (event, handler) { return register(event, handler, true); },
      unlisten: unlisten,
      emit: emit,
      __dispatch: dispatch
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

}  // namespace tolvane::webapp
