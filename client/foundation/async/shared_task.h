#pragma once
// An operation that any number of callers await. A QCoro::Task has exactly one awaiter; a
// SharedTask holds the task's outcome in a reference-counted state, so every awaiter gets the
// value (a copy) or the same error, however late it comes. The state stays alive as long as the
// running work, a handle or an awaiter needs it. UI thread only.
//
//   SharedTask<Config> load{fetchConfig()};   // starts now
//   auto a = co_await load;  auto b = co_await load.get();
//
// Completer<T> is the manual form: complete()/fail() once, future() for the awaiters.
// completeLater() settles at once but resumes the awaiters from the event loop: for a completion
// that arrives inside a Qt signal whose sender an awaiter owns. Resumed inside the emission, the
// awaiter could destroy the sender while Qt still works on it after the slot returns.
#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/outcome.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

template <typename T>
class Completer;

namespace detail {

template <typename T>
class SharedState {
 public:
  bool done() const { return outcome_.ready(); }

  template <typename... Args>
  void setValue(Args&&... args) {
    outcome_.setValue(std::forward<Args>(args)...);
    resumeWaiters();
  }
  void setError(std::exception_ptr error) {
    outcome_.setError(std::move(error));
    resumeWaiters();
  }
  // Done at once, so nobody new suspends; those already waiting resume on a later turn.
  template <typename... Args>
  static void setValueLater(const std::shared_ptr<SharedState>& self, Args&&... args) {
    self->outcome_.setValue(std::forward<Args>(args)...);
    ensureUiDispatcher();
    postToUiThread([self] { self->resumeWaiters(); });
  }

  // Value copy or rethrow; only once done.
  T result() const { return outcome_.copy(); }

  void addWaiter(std::coroutine_handle<> waiter) { waiters_.push_back(waiter); }

 private:
  void resumeWaiters() {
    // A resumed awaiter may add new awaiters (they see done() and do not suspend) or drop the
    // last handle; the caller of setValue/setError holds a reference for the loop's duration.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto waiter : waiters) waiter.resume();
  }

  Outcome<T> outcome_;
  std::vector<std::coroutine_handle<>> waiters_;
};

// Awaiters here have constructors and are named where awaited: g++ 12 destroys a braced aggregate
// temporary in a co_await expression twice.
template <typename T>
struct SharedAwaiter {
  explicit SharedAwaiter(std::shared_ptr<SharedState<T>> s) : state(std::move(s)) {}
  std::shared_ptr<SharedState<T>> state;
  bool await_ready() const noexcept { return state->done(); }
  void await_suspend(std::coroutine_handle<> waiter) { state->addWaiter(waiter); }
  T await_resume() const { return state->result(); }
};

}  // namespace detail

template <typename T>
class SharedTask {
 public:
  explicit SharedTask(QCoro::Task<T> task) : state_(std::make_shared<detail::SharedState<T>>()) {
    (void)drive(state_, std::move(task));
  }

  QCoro::Task<T> get() const {
    detail::SharedAwaiter<T> awaiter(state_);  // the frame keeps the state alive while it waits
    co_return co_await awaiter;
  }

  detail::SharedAwaiter<T> operator co_await() const { return detail::SharedAwaiter<T>(state_); }

  bool isDone() const { return state_->done(); }

  friend bool operator==(const SharedTask& a, const SharedTask& b) { return a.state_ == b.state_; }

 private:
  friend class Completer<T>;
  explicit SharedTask(std::shared_ptr<detail::SharedState<T>> state) : state_(std::move(state)) {}

  static QCoro::Task<void> drive(std::shared_ptr<detail::SharedState<T>> state, QCoro::Task<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        state->setValue();
      } else {
        state->setValue(co_await task);
      }
    } catch (...) {
      state->setError(std::current_exception());
    }
  }

  std::shared_ptr<detail::SharedState<T>> state_;
};

template <typename T>
class Completer {
 public:
  Completer() : state_(std::make_shared<detail::SharedState<T>>()) {}

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void complete(U value) {
    auto state = checkPending();
    state->setValue(std::move(value));
  }
  void complete()
    requires std::is_void_v<T>
  {
    auto state = checkPending();
    state->setValue();
  }
  void fail(std::exception_ptr error) {
    auto state = checkPending();
    state->setError(std::move(error));
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  void completeLater(U value) {
    detail::SharedState<T>::setValueLater(checkPending(), std::move(value));
  }
  void completeLater()
    requires std::is_void_v<T>
  {
    detail::SharedState<T>::setValueLater(checkPending());
  }

  bool isCompleted() const { return state_->done(); }
  SharedTask<T> future() const { return SharedTask<T>(state_); }

 private:
  std::shared_ptr<detail::SharedState<T>> checkPending() const {
    if (state_->done()) throw StateError("Future already completed");
    return state_;
  }

  std::shared_ptr<detail::SharedState<T>> state_;
};

}  // namespace kq
