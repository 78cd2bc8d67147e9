// Cancellation tokens, notify handles and the first-come, first-served lock.

#include "runtime/runtime.h"

namespace tolvane::rt {
namespace detail {
namespace {

// The caller holds the mutex that guards the queue. The search is linear, and an entry that isn't
// in the queue changes nothing there; its queued flag is cleared either way.
void erase_entry(std::deque<QueueEntry*>& queue, QueueEntry* entry) {
  auto it = std::find(queue.begin(), queue.end(), entry);
  if (it != queue.end()) queue.erase(it);
  entry->queued = false;
}

}  // namespace

CancelBranch::CancelBranch(const CancellationToken& token) : state_(token.state_) {}

// The flag is tested and the waiter added under the one mutex that cancel() also takes. So a
// cancel either comes first and is seen here, or comes later and finds the waiter in the list.
// With two separate locks, one landing in between would wake nobody.
bool CancelBranch::poll(Waiter& w) {
  std::lock_guard lock(state_->m);
  if (state_->cancelled.load()) return true;
  // A second poll of the same branch must not add the waiter again, as unregister makes a single
  // remove call.
  if (!registered_) {
    state_->waiters.add(&w);
    registered_ = &w;
  }
  return false;
}

void CancelBranch::unregister(Waiter& w) {
  if (!registered_) return;
  std::lock_guard lock(state_->m);
  state_->waiters.remove(&w);
  registered_ = nullptr;
}

// The caller holds m. The permit is a flag and not a count: three notifications with nobody queued
// leave one permit, so one later wait passes at once and the next one queues.
void NotifyState::notify_locked() {
  if (queue.empty()) {
    permit = true;
    return;
  }
  QueueEntry* first = queue.front();
  queue.pop_front();
  first->queued = false;
  // Set before the wake, so that the woken thread finds the grant when it polls again. The entry
  // is already off the queue, so a second notification goes to the next waiter.
  first->granted = true;
  first->waiter->wake();
}

void NotifyState::notify_one() {
  std::lock_guard lock(m);
  notify_locked();
}

NotifyBranch::NotifyBranch(Notify& notify) : state_(notify.state_) {}

bool NotifyBranch::poll(Waiter& w) {
  std::lock_guard lock(state_->m);
  if (entry_.granted) {
    entry_.granted = false;
    return true;
  }
  if (state_->permit) {
    state_->permit = false;
    if (entry_.queued) erase_entry(state_->queue, &entry_);
    return true;
  }
  if (!entry_.queued) {
    // The queue keeps a bare pointer to entry_, so the branch must stay in place until it is
    // granted or unregistered.
    entry_.waiter = &w;
    entry_.queued = true;
    state_->queue.push_back(&entry_);
  }
  return false;
}

void NotifyBranch::unregister(Waiter&) {
  std::lock_guard lock(state_->m);
  if (entry_.queued) erase_entry(state_->queue, &entry_);
  if (entry_.granted) {
    // Woken but left for another branch (or an abort): the wake-up goes to the next in line.
    entry_.granted = false;
    // m is already held here, so this calls the _locked form; notify_one would lock it a second
    // time.
    state_->notify_locked();
  }
}

void FifoLock::lock() {
  LockBranch branch(*this);
  wait_one(branch);
}

bool FifoLock::try_lock() {
  std::lock_guard lock(m_);
  // Giving up when others are queued keeps try_lock from jumping ahead of them.
  if (locked_ || !queue_.empty()) return false;
  locked_ = true;
  return true;
}

void FifoLock::unlock() {
  std::lock_guard lock(m_);
  unlock_locked();
}

// The caller holds m_. On a hand-over locked_ stays true: if A unlocks with B and C queued, B is
// granted, and a try_lock by D fails until C has unlocked with the queue empty.
void FifoLock::unlock_locked() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // Handed straight to the first waiter, so that nobody arriving later can take it first.
  QueueEntry* first = queue_.front();
  queue_.pop_front();
  first->queued = false;
  first->granted = true;
  first->waiter->wake();
}

bool LockBranch::poll(Waiter& w) {
  std::lock_guard lock(lock_.m_);
  // The hand-over left locked_ true on this branch's behalf, so taking the grant is all that
  // remains to own the lock.
  if (entry_.granted) {
    entry_.granted = false;
    return true;
  }
  if (!entry_.queued && !lock_.locked_ && lock_.queue_.empty()) {
    lock_.locked_ = true;
    return true;
  }
  if (!entry_.queued) {
    entry_.waiter = &w;
    entry_.queued = true;
    lock_.queue_.push_back(&entry_);
  }
  return false;
}

void LockBranch::unregister(Waiter&) {
  std::lock_guard lock(lock_.m_);
  if (entry_.queued) erase_entry(lock_.queue_, &entry_);
  // A grant not yet taken by poll means this branch owns the lock without anyone knowing, so it is
  // passed on; otherwise the lock would stay held for good. After a successful poll the flag is
  // clear and the lock is kept.
  if (entry_.granted) {
    entry_.granted = false;
    lock_.unlock_locked();
  }
}

// The count includes children whose tokens are gone but which have not been pruned yet.
size_t child_slots(const CancellationToken& token) {
  std::lock_guard lock(token.state_->m);
  return token.state_->children.size();
}

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
  // Down the tree, one token at a time: no lock is held while a child is cancelled.
  std::vector<std::shared_ptr<detail::TokenState>> pending{state_};
  while (!pending.empty()) {
    std::shared_ptr<detail::TokenState> state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<detail::TokenState>> children;
    {
      std::lock_guard lock(state->m);
      // Whoever sets the flag first does the work. For a token already cancelled there is nothing
      // left to pass on: its child list was taken then, and child_token adds none afterwards.
      if (state->cancelled.exchange(true)) continue;
      state->waiters.wake_all();
      children.swap(state->children);
    }
    for (auto& child : children) {
      if (auto c = child.lock()) pending.push_back(std::move(c));
    }
  }
}

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  // Held from the check to the push_back, so that a concurrent cancel is either seen here or finds
  // the new child in the list.
  std::lock_guard lock(state_->m);
  if (state_->cancelled.load()) {
    child.state_->cancelled.store(true);
    return child;
  }
  auto& children = state_->children;
  // Dead entries are swept only when the list reaches a threshold, which then moves to twice the
  // survivors but at least 8. With 10 left the next sweep comes at 20, with 3 left at 8, so the
  // cost of sweeping stays small per child added.
  if (children.size() >= state_->prune_at) {
    std::erase_if(children, [](const std::weak_ptr<detail::TokenState>& c) { return c.expired(); });
    state_->prune_at = std::max<size_t>(8, 2 * children.size());
  }
  children.push_back(child.state_);
  return child;
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load();
}

void CancellationToken::cancelled() const {
  detail::CancelBranch branch(*this);
  detail::wait_one(branch);
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

// The waiters and any permit move along with the state, and the source gets a fresh one, so it can
// still be used.
Notify::Notify(Notify&& other) noexcept
    : state_(std::exchange(other.state_, std::make_shared<detail::NotifyState>())) {}

Notify& Notify::operator=(Notify&& other) noexcept {
  if (this != &other) state_ = std::exchange(other.state_, std::make_shared<detail::NotifyState>());
  return *this;
}

void Notify::notify_one() {
  state_->notify_one();
}

void Notify::notified() {
  detail::NotifyBranch branch(*this);
  detail::wait_one(branch);
}

}  // namespace tolvane::rt
