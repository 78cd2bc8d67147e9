/*
 * Builds contexts as nodes linked to their parents: cancellation travels down through child
 * tokens, while value lookups walk up the parent pointers.
 */
#include "runtime/context.h"

namespace tolvane::rt {

// token_ reads the member parent_ because the parameter has already been moved from; this relies
// on parent_ being declared before token_.
Context::Context(std::shared_ptr<const Context> parent, std::string key, std::any value)
    : parent_(std::move(parent)),
      token_(parent_ ? parent_->token_.child_token() : CancellationToken()),
      key_(std::move(key)),
      value_(std::move(value)) {}

std::shared_ptr<Context> Context::background() {
  return std::shared_ptr<Context>(new Context(nullptr, {}, {}));
}

std::shared_ptr<Context> Context::with_cancel(std::shared_ptr<const Context> parent) {
  return std::shared_ptr<Context>(new Context(std::move(parent), {}, {}));
}

std::shared_ptr<Context> Context::with_value(std::shared_ptr<const Context> parent, std::string key,
                                             std::any value) {
  return std::shared_ptr<Context>(new Context(std::move(parent), std::move(key), std::move(value)));
}

std::any Context::value(const std::string& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Nodes from background() and with_cancel() have an empty key and are passed over, so looking
    // up an empty key finds nothing.
    if (!c->key_.empty() && c->key_ == key) return c->value_;
  }
  return {};
}

CancellationToken token_of(const std::shared_ptr<const Context>& ctx) {
  return ctx ? ctx->token() : CancellationToken();
}

Error context_canceled() {
  return Error(ErrorKind::Cancelled, "context canceled");
}

}  // namespace tolvane::rt
