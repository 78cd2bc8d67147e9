/*
 * Turns each page message into one answer and carries events between native code and pages. A
 * message passes the origin, nesting and shape checks; a command with a colon then needs a grant
 * and goes to the event bus or a framework operation, any other to an application command or the
 * fallback. Bodies run in place or through the spawn function, and the first answer to reach the
 * Responder's shared state wins. The command tables have no lock and must be filled before the
 * first message, while the event bus guards its maps with a mutex.
 */
#include "webapp/router.h"

#include <exception>

namespace tolvane::webapp {

bool is_app_uri(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Answers

struct Responder::State {
  ReplyFn reply;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    // The exchange lets one thread through when several answer at once. The reply runs on that
    // thread.
    if (answered.exchange(true) || !reply) return;
    reply(ok, std::move(text));
  }
  // Runs when the last copy of the Responder goes, so a copy kept for later holds the call open.
  ~State() { answer(false, "command did not answer"); }
};

Responder::Responder(ReplyFn reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
}

void Responder::resolve(Json result) const {
  // Bytes that are not valid UTF-8 become U+FFFD; with the default handler dump() would throw
  // instead.
  state_->answer(true, result.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::reject(std::string error) const {
  state_->answer(false, std::move(error));
}

namespace detail {
std::string json_error_text(const std::exception& e) {
  std::string text = e.what();
  // Cuts the library's tag: "[json.exception.type_error.302] type must be string" becomes "type
  // must be string".
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}
}  // namespace detail

Error arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return Error(ErrorKind::InvalidInput, "invalid args `" + std::string(key) + "` for command `" +
                                            std::string(command) + "`: " + std::string(detail));
}

// ---------------------------------------------------------------------------------------------------
// Events

ListenerId EventBus::listen(std::string event, EventHandler handler, bool once) {
  std::lock_guard lock(mu_);
  ListenerId id = next_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), once});
  return id;
}

// A handler that take_handlers has already copied out may still run after this returns.
void EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

// Returns copies so that emit calls them with the mutex released; a handler may then listen,
// unlisten or emit without deadlock. Once-listeners go under the same lock, so two concurrent
// emits cannot both take one.
std::vector<EventHandler> EventBus::take_handlers(std::string_view event) {
  std::vector<EventHandler> out;
  std::lock_guard lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.event == event) {
      out.push_back(it->second.handler);
      if (it->second.once) {
        it = listeners_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return out;
}

void EventBus::page_listen(const std::string& window, int64_t handler, std::string event) {
  std::lock_guard lock(mu_);
  pages_[window][handler] = std::move(event);
}

void EventBus::page_unlisten(const std::string& window, int64_t handler) {
  std::lock_guard lock(mu_);
  // The handler id alone decides what is removed; the event it listened for is not compared.
  if (auto it = pages_.find(window); it != pages_.end()) it->second.erase(handler);
}

void EventBus::page_forget(const std::string& window) {
  std::lock_guard lock(mu_);
  pages_.erase(window);
}

std::vector<std::string> EventBus::page_windows(std::string_view event) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [window, handlers] : pages_) {
    for (const auto& [id, name] : handlers) {
      if (name == event) {
        out.push_back(window);
        // One match is enough: emit runs one script per window, however many listeners it has.
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Router

namespace {

// Answers with what `body` gives; an exception becomes its error text.
template <class F>
void answer(const Responder& responder, F&& body) {
  Result<Json> result = fail("command failed");
  try {
    // Only the body runs inside the try; an exception from sending the answer is not mistaken for
    // a failed command.
    result = body();
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (result)
    responder.resolve(std::move(*result));
  else
    responder.reject(result.error().message());
}

// Runs a command body.
void run_call(const Router::CallFn& fn, const Call& call) {
  answer(call.responder, [&] { return fn(call); });
}

}  // namespace

bool nested_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly `limit` levels pass. With a limit of 1, [{}] reaches 2 at the brace and returns
      // true.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not wrap the unsigned depth, or the next opening one would
      // bring it to 0 and go uncounted. Mismatched brackets are left to the parser.
      --depth;
    }
  }
  return false;
}

Router::Router(std::vector<Capability> grants, SpawnFn spawn, DeliverFn deliver)
    : grants_(std::move(grants)), spawn_(std::move(spawn)), deliver_(std::move(deliver)) {}

void Router::add_operation(std::string name, CallFn fn, CommandThread thread) {
  operations_[std::move(name)] = Command{std::move(fn), thread};
}

void Router::run(const Command& command, Call call) {
  if (command.thread == CommandThread::Main) return run_call(command.fn, call);
  // The task owns its function and call, as the caller's may be gone when it runs. If it is
  // dropped unrun, its Responder rejects the call.
  spawn_([fn = command.fn, call = std::move(call)] { run_call(fn, call); });
}

void Router::add_command(std::string name, CallFn fn, CommandThread thread) {
  commands_[std::move(name)] = Command{std::move(fn), thread};
}

void Router::set_fallback(FallbackFn fn) {
  fallback_ = std::move(fn);
}

void Router::handle(const std::string& window, std::string_view page_uri, std::optional<std::string> text,
                    Responder responder) {
  if (!is_app_uri(page_uri)) return responder.reject("commands are not allowed from this origin");
  if (!text) return responder.reject("malformed command message");
  // Refused before it is parsed: nothing of a message deeper than this is built, copied or printed.
  if (nested_deeper_than(*text, kMaxMessageDepth))
    return responder.reject("malformed command message: nested deeper than " +
                            std::to_string(kMaxMessageDepth) + " levels");
  // With exceptions off, bad JSON gives a discarded value, tested next.
  Json message = Json::parse(*text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return responder.reject("malformed command message");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return responder.reject("malformed command message");
  // The arguments are moved along, never copied.
  Json args = Json::object();
  if (auto given = message.find("args"); given != message.end() && !given->is_null())
    args = std::move(*given);
  // `responder` is moved from here on; later answers must go through `call.responder`.
  Call call{cmd->get<std::string>(), std::move(args), window, std::move(responder)};
  if (!call.args.is_object())
    return call.responder.reject("invalid args for command " + call.command + ": expected an object");

  if (call.command.find(':') != std::string::npos) {
    // Grants are checked before the lookup, so an ungranted window gets the same refusal whether
    // or not the operation exists.
    if (!grants_allow(grants_, window, call.command))
      return call.responder.reject("command " + call.command + " not allowed on window \"" + window + "\"");
    if (call.command.rfind("event:", 0) == 0)
      return answer(call.responder, [&] { return event_operation(call); });
    auto op = operations_.find(call.command);
    if (op == operations_.end()) return call.responder.reject("command " + call.command + " not found");
    return run(op->second, std::move(call));
  }

  if (auto it = commands_.find(call.command); it != commands_.end()) return run(it->second, std::move(call));
  bool handled = false;
  if (fallback_) {
    try {
      // Returning true takes over the answer: the fallback must answer or keep a copy of the
      // Responder, else the call is rejected when `call` goes.
      handled = fallback_(call);
    } catch (const std::exception& e) {
      return call.responder.reject(e.what());
    }
  }
  if (!handled) call.responder.reject("command " + call.command + " not found");
}

Result<Json> Router::event_operation(Call& call) {
  if (call.command == "event:emit") {
    ASSIGN_OR_RETURN(auto event, arg<std::string>(call, "event"));
    Json payload;
    // Without a payload the event carries null.
    if (auto given = call.args.find("payload"); given != call.args.end()) payload = std::move(*given);
    TRY(emit(event, std::move(payload)));
    return nullptr;
  }
  if (call.command != "event:listen" && call.command != "event:unlisten")
    return fail(ErrorKind::Unsupported, "command " + call.command + " not found");
  ASSIGN_OR_RETURN(auto event, arg<std::string>(call, "event"));
  ASSIGN_OR_RETURN(auto handler, arg<int64_t>(call, "handler"));
  if (!valid_event_name(event)) return fail(ErrorKind::InvalidInput, "invalid event name \"" + event + "\"");
  if (call.command == "event:listen") {
    bus_.page_listen(call.window, handler, std::move(event));
    return handler;
  }
  // The event name was required and checked above, but plays no part in the removal.
  bus_.page_unlisten(call.window, handler);
  return nullptr;
}

Status Router::emit(std::string_view event, Json payload) {
  if (!valid_event_name(event))
    return fail(ErrorKind::InvalidInput, "invalid event name \"" + std::string(event) + "\"");
  const Event ev{std::string(event), std::move(payload)};
  // Native handlers run first; one that throws ends the emit before any page is reached.
  for (const auto& handler : bus_.take_handlers(event))
    handler(ev);
  auto windows = bus_.page_windows(event);
  std::string script;
  if (!windows.empty()) {
    // ensure_ascii: U+2028 and U+2029 are line ends in older script parsers; escaped, nothing can break out.
    constexpr auto kReplace = Json::error_handler_t::replace;
    // The guard skips pages without `__app`. Event "a" with payload {"n":1} gives
    // window.__app&&window.__app.__dispatch({"event":"a","payload":{"n":1}});
    script =
        "window.__app&&window.__app.__dispatch({\"event\":" + Json(ev.name).dump(-1, ' ', true, kReplace) +
        ",\"payload\":" + ev.payload.dump(-1, ' ', true, kReplace) + "});";
  }
  // Called even with no windows and an empty script, so that the deliverer can still report that
  // the web views are gone.
  return deliver_(std::move(windows), std::move(script));
}

}  // namespace tolvane::webapp
