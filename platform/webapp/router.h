#pragma once
// The engine-neutral half of the framework: what a page may ask and how it is answered. It checks the
// origin and shape of each message, the grants of the calling window, and routes a call to a framework
// operation ("<module>:<command>") or to an application command; it holds the event bus between native
// listeners and page listeners. Nothing here knows GTK or WebKit: the web-view side hands in each
// message's text with the page's address and takes the answers and page deliveries back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "webapp/config.h"

namespace tolvane::webapp {

// Payloads, arguments and results keep their keys in insertion order all the way to the page and back.
using Json = nlohmann::ordered_json;

// True for the pages' own origin (kAppOrigin), with or without a path.
bool is_app_uri(std::string_view uri);

// Event names: letters, digits and "-", "_", "/", ":"; not empty.
bool valid_event_name(std::string_view name);

// How deep a page's message may nest arrays and objects; a deeper one is refused unparsed.
inline constexpr size_t kMaxMessageDepth = 128;
// True when the JSON text `text` nests arrays and objects deeper than `limit` (brackets inside strings
// do not count). Iterative, so that any depth is measured in constant stack.
bool nested_deeper_than(std::string_view text, size_t limit);

// ---------------------------------------------------------------------------------------------------
// Answers

// Sends one answer to the page: true with the result's JSON text, or false with an error text.
using ReplyFn = std::function<void(bool ok, std::string text)>;

// The one answer to a page's invoke. Thread-safe; the first answer counts, later ones are ignored.
// A responder dropped without an answer rejects with "command did not answer".
class Responder {
 public:
  explicit Responder(ReplyFn reply);
  void resolve(Json result) const;
  void reject(std::string error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from a page, as the router sees it.
struct Call {
  std::string command;
  Json args;           // always an object
  std::string window;  // label of the calling window
  Responder responder;
};

// "invalid args `key` for command `command`: <detail>"
Error arg_error(std::string_view command, std::string_view key, std::string_view detail);
namespace detail {
std::string json_error_text(const std::exception& e);

template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool is_integer_list_v = false;
template <class U>
inline constexpr bool is_integer_list_v<std::vector<U>> = is_integer_v<U>;

// `value` as the integer type T, or why not: only an integer JSON number within T's range is one; a
// number with a fraction or an exponent (0.5, 1e300), one out of range (a byte of 256, -1 for an unsigned
// type) and anything but a number are refused, never cast.
template <class T>
tl::expected<T, std::string> integer_from(const Json& value) {
  static_assert(is_integer_v<T>);
  if (value.is_number_unsigned()) {
    if (const uint64_t n = value.get<uint64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
  } else if (value.is_number_integer()) {
    if (const int64_t n = value.get<int64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
  } else if (value.is_number_float()) {
    return tl::unexpected("number must be an integer, but is " + value.dump());
  } else {
    return tl::unexpected("type must be number, but is " + std::string(value.type_name()));
  }
  return tl::unexpected("number " + value.dump() + " is out of range " +
                        std::to_string(std::numeric_limits<T>::min()) + " to " +
                        std::to_string(std::numeric_limits<T>::max()));
}

// `value` as T: integers and lists of integers through integer_from, everything else by the JSON
// library's conversion (its type errors as text).
template <class T>
tl::expected<T, std::string> decode(const Json& value) {
  if constexpr (is_integer_v<T>) {
    return integer_from<T>(value);
  } else if constexpr (is_integer_list_v<T>) {
    if (!value.is_array())
      return tl::unexpected("type must be array, but is " + std::string(value.type_name()));
    T out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      auto item = integer_from<typename T::value_type>(value[i]);
      if (!item) return tl::unexpected("item " + std::to_string(i) + ": " + item.error());
      out.push_back(*item);
    }
    return out;
  } else {
    try {
      return value.template get<T>();
    } catch (const nlohmann::json::exception& e) {
      return tl::unexpected(json_error_text(e));
    }
  }
}
}  // namespace detail

// The argument `key` of a call (or of anything with `command` and `args`) as T, or the argument error.
template <class T, class C>
Result<T> arg(const C& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  if (it == call.args.end())
    return fail(arg_error(call.command, key, "missing required key " + std::string(key)));
  auto value = detail::decode<T>(*it);
  if (!value) return fail(arg_error(call.command, key, value.error()));
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------------
// Events

struct Event {
  std::string name;
  Json payload;
};
using EventHandler = std::function<void(const Event&)>;
using ListenerId = uint64_t;

// Native listeners by id and the page listeners of each window. Thread-safe.
class EventBus {
 public:
  ListenerId listen(std::string event, EventHandler handler, bool once);
  void unlisten(ListenerId id);
  // The handlers of `event`; once-listeners among them are removed.
  std::vector<EventHandler> take_handlers(std::string_view event);

  void page_listen(const std::string& window, int64_t handler, std::string event);
  void page_unlisten(const std::string& window, int64_t handler);
  // A new document in the window starts without listeners; so does a closed window.
  void page_forget(const std::string& window);
  // The windows with at least one page listener for `event`.
  std::vector<std::string> page_windows(std::string_view event) const;

 private:
  struct Listener {
    std::string event;
    EventHandler handler;
    bool once = false;
  };
  mutable std::mutex mu_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_ = 1;
  std::map<std::string, std::map<int64_t, std::string>, std::less<>> pages_;
};

// ---------------------------------------------------------------------------------------------------
// Router

enum class CommandThread { Main, Worker };

class Router {
 public:
  // A framework operation or an application command: its JSON result or an error text.
  using CallFn = std::function<Result<Json>(const Call&)>;
  // Takes an application command no registered one handles; false: unknown.
  using FallbackFn = std::function<bool(const Call&)>;
  // Runs a worker command off the thread that delivered the message.
  using SpawnFn = std::function<void(std::function<void()>)>;
  // Hands a page delivery to the web views: run `script` in each listed window (possibly none). An error
  // when the web views are gone.
  using DeliverFn = std::function<Status(std::vector<std::string> windows, std::string script)>;

  Router(std::vector<Capability> grants, SpawnFn spawn, DeliverFn deliver);

  // Set-up, before the first message.
  void add_operation(std::string name, CallFn fn, CommandThread thread = CommandThread::Main);
  void add_command(std::string name, CallFn fn, CommandThread thread);
  void set_fallback(FallbackFn fn);

  // One message from the page of `window`, whose document is at `page_uri`. `text` is the message as the
  // page posted it (nothing when it was not a string); one nested deeper than kMaxMessageDepth is refused
  // before it is parsed, and the arguments of the others are moved, never copied. The answer goes to
  // `responder`. Checks, framework operations and commands of the main thread run on the calling thread,
  // worker ones on a spawned task.
  void handle(const std::string& window, std::string_view page_uri, std::optional<std::string> text,
              Responder responder);

  // Sends an event to the native listeners (on the calling thread) and to every page listening for it;
  // fails for an invalid name or when the deliverer fails.
  Status emit(std::string_view event, Json payload);

  EventBus& bus() { return bus_; }

 private:
  Result<Json> event_operation(Call& call);

  std::vector<Capability> grants_;
  SpawnFn spawn_;
  DeliverFn deliver_;
  struct Command {
    CallFn fn;
    CommandThread thread;
  };
  void run(const Command& command, Call call);
  std::map<std::string, Command, std::less<>> operations_;
  std::map<std::string, Command, std::less<>> commands_;
  FallbackFn fallback_;
  EventBus bus_;
};

}  // namespace tolvane::webapp
