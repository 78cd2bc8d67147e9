/*
 * Builds contexts as a chain of parent links whose cancelled flag, mutex and condition variable
 * sit in a shared State. with_value reuses its parent's State, so cancelling either one shows in
 * both, while with_cancel starts a fresh State.
 */
#include "internal/ctx/context.h"

namespace watchdog {

std::shared_ptr<Context> Context::background() {
  auto c = std::make_shared<Context>();
  c->state_ = std::make_shared<State>();
  return c;
}

std::shared_ptr<Context> Context::with_cancel(std::shared_ptr<Context> parent) {
  // Only background contexts are ever cancelled from above here, so a child gets its own state; a
  // cancelled parent makes a cancelled child.
  auto c = std::make_shared<Context>();
  c->state_ = std::make_shared<State>();
  // The parent's flag is read once, here, before the parent is moved from; no lock is needed to
  // write a State nobody else holds yet.
  c->state_->cancelled = parent && parent->is_cancelled();
  c->parent_ = std::move(parent);
  return c;
}

std::shared_ptr<Context> Context::with_value(std::shared_ptr<Context> parent, std::string key,
                                             std::any value) {
  auto c = std::make_shared<Context>();
  c->state_ = parent ? parent->state_ : std::make_shared<State>();
  c->parent_ = std::move(parent);
  c->key_ = std::move(key);
  c->value_ = std::move(value);
  return c;
}

void Context::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex.
  state_->cv.notify_all();
}

bool Context::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::any Context::value(const std::string& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // An empty key marks a context that carries no value; the nearest match hides those further
    // up.
    if (!c->key_.empty() && c->key_ == key) return c->value_;
  }
  return {};
}

}  // namespace watchdog
