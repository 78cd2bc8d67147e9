#pragma once
// A cancellation context handed down a chain of calls, as the watchdog's packages take it: a cancellation
// token, and values stored under keys. A derived context follows every later cancellation of the one it
// came from; cancelling it reaches it and the contexts derived from it, never the one it came from.

#include <any>
#include <memory>
#include <string>

#include "runtime/runtime.h"

namespace tolvane::rt {

class Context {
 public:
  // An empty context: no values, and nothing above it that could cancel it.
  static std::shared_ptr<Context> background();
  // A child whose cancel operation is its cancel(). A null parent stands for the background.
  static std::shared_ptr<Context> with_cancel(std::shared_ptr<const Context> parent);
  // A child carrying `value` under `key`.
  static std::shared_ptr<Context> with_value(std::shared_ptr<const Context> parent, std::string key,
                                             std::any value);

  // Cancels this context and those derived from it; a second call does nothing.
  void cancel() const { token_.cancel(); }
  bool is_cancelled() const { return token_.is_cancelled(); }
  // For waits: rt::on_cancel(ctx->token()) completes once the context is cancelled.
  const CancellationToken& token() const { return token_; }
  // The value stored under `key` here or in the nearest ancestor that has one, or an empty std::any.
  std::any value(const std::string& key) const;

 private:
  Context(std::shared_ptr<const Context> parent, std::string key, std::any value);

  std::shared_ptr<const Context> parent_;
  CancellationToken token_;
  std::string key_;  // empty: no value here
  std::any value_;
};

using ContextPtr = std::shared_ptr<Context>;

// The token of `ctx`; a null context stands for the background, which nothing cancels.
CancellationToken token_of(const std::shared_ptr<const Context>& ctx);

// The error of work that ended because its context was cancelled: "context canceled".
Error context_canceled();

}  // namespace tolvane::rt
