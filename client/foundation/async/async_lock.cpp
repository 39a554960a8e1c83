/*
 * Keeps the flag and the queue in one State that the lock, its guards and its awaiters share, so a
 * guard that outlives the AsyncLock can still release. lock() either sets the flag and returns a
 * guard at once or queues its coroutine. release() wakes the front waiter, which then builds its
 * own guard.
 */
#include "client/foundation/async/async_lock.h"

#include <utility>

#include "client/foundation/async/ui_dispatch.h"

namespace kq {

struct AsyncLock::State {
  bool locked = false;
  std::deque<std::coroutine_handle<>> waiters;

  // With a waiter queued, `locked` stays true through the hand-over, so a lock() call made before
  // the posted resume runs joins the queue instead of taking the lock.
  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // Ownership passes to the first waiter now; it resumes from the event loop.
    auto next = waiters.front();
    waiters.pop_front();
    detail::ensureUiDispatcher();
    detail::postToUiThread([next] { next.resume(); });
  }
};

struct AsyncLock::Awaiter {
  explicit Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::shared_ptr<State> state;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
  void await_resume() const noexcept {}
};

AsyncLock::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncLock::Guard::~Guard() { unlock(); }

void AsyncLock::Guard::unlock() {
  // Empties state_ before releasing, so a second unlock() or the destructor finds null and cannot
  // give away the next holder's turn.
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

QCoro::Task<AsyncLock::Guard> AsyncLock::lock() {
  auto state = state_;
  if (!state->locked) {
    state->locked = true;
    co_return Guard(state);
  }
  Awaiter awaiter(state);  // named: see SharedAwaiter
  co_await awaiter;
  co_return Guard(state);
}

bool AsyncLock::locked() const { return state_->locked; }

}  // namespace kq
