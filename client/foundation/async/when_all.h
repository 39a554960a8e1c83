#pragma once
// Awaits tasks that are already running, side by side. The result lists the values in the order
// of the tasks. When any fails, the first failure (in time) is rethrown once all have finished,
// so nothing is still running when the caller moves on.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/outcome.h"

namespace kq {

namespace detail {

template <typename T>
struct WhenAllState {
  explicit WhenAllState(std::size_t n) : outcomes(n), remaining(n) {}
  std::vector<Outcome<T>> outcomes;
  std::size_t remaining;
  std::exception_ptr firstError;
  std::coroutine_handle<> waiter;
};

template <typename T>
QCoro::Task<void> whenAllOne(std::shared_ptr<WhenAllState<T>> state, std::size_t index, QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      state->outcomes[index].setValue();
    } else {
      state->outcomes[index].setValue(co_await task);
    }
  } catch (...) {
    if (!state->firstError) state->firstError = std::current_exception();
  }
  if (--state->remaining == 0) {
    if (auto waiter = std::exchange(state->waiter, nullptr)) waiter.resume();
  }
}

template <typename T>
struct WhenAllAwaiter {
  explicit WhenAllAwaiter(std::shared_ptr<WhenAllState<T>> s) : state(std::move(s)) {}
  std::shared_ptr<WhenAllState<T>> state;
  bool await_ready() const noexcept { return state->remaining == 0; }
  void await_suspend(std::coroutine_handle<> waiter) { state->waiter = waiter; }
  void await_resume() const {
    if (state->firstError) std::rethrow_exception(state->firstError);
  }
};

template <typename T>
QCoro::Task<void> awaitAll(std::shared_ptr<WhenAllState<T>> state, std::vector<QCoro::Task<T>> tasks) {
  for (std::size_t i = 0; i < tasks.size(); ++i) (void)whenAllOne(state, i, std::move(tasks[i]));
  WhenAllAwaiter<T> awaiter(state);  // named: see SharedAwaiter
  co_await awaiter;
}

}  // namespace detail

template <typename T>
  requires(!std::is_void_v<T>)
QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks) {
  auto state = std::make_shared<detail::WhenAllState<T>>(tasks.size());
  co_await detail::awaitAll(state, std::move(tasks));
  std::vector<T> values;
  values.reserve(state->outcomes.size());
  for (auto& outcome : state->outcomes) values.push_back(outcome.take());
  co_return values;
}

QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks);

}  // namespace kq
