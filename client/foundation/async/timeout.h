#pragma once
// A bounded wait: withTimeout(task, limit) gives the task's outcome, or fails with
// TimeoutException once `limit` has passed on the clock. The inner work goes on; its late result
// is dropped and a late error is logged, never lost silently. The awaiter is resumed exactly once:
// the race state is shared, and whichever side settles it first resumes the awaiter, the other
// side finds it settled and leaves it alone.
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/outcome.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/app_exception.h"

namespace kq {

namespace detail {

void logLateTimeoutFailure(std::chrono::milliseconds limit, const std::exception_ptr& error);

template <typename T>
struct TimeoutRace {
  Outcome<T> outcome;
  std::coroutine_handle<> waiter;
  TimerHandle timer;

  bool settled() const { return outcome.ready(); }
  void resumeWaiter() {
    timer.cancel();
    if (auto waiter = std::exchange(this->waiter, nullptr)) waiter.resume();
  }
};

template <typename T>
QCoro::Task<void> driveTimeoutRace(std::shared_ptr<TimeoutRace<T>> race, QCoro::Task<T> task,
                                   std::chrono::milliseconds limit) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      outcome.setValue();
    } else {
      outcome.setValue(co_await task);
    }
  } catch (...) {
    outcome.setError(std::current_exception());
  }
  if (race->settled()) {
    if (auto* error = outcome.error()) logLateTimeoutFailure(limit, *error);
    co_return;
  }
  race->outcome = std::move(outcome);
  race->resumeWaiter();
}

template <typename T>
struct TimeoutAwaiter {
  explicit TimeoutAwaiter(std::shared_ptr<TimeoutRace<T>> r) : race(std::move(r)) {}
  std::shared_ptr<TimeoutRace<T>> race;
  bool await_ready() const noexcept { return race->settled(); }
  void await_suspend(std::coroutine_handle<> waiter) { race->waiter = waiter; }
  T await_resume() const { return race->outcome.take(); }
};

}  // namespace detail

template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, Clock& clock = Clock::system()) {
  auto race = std::make_shared<detail::TimeoutRace<T>>();
  (void)detail::driveTimeoutRace(race, std::move(task), limit);
  if (!race->settled()) {
    std::weak_ptr<detail::TimeoutRace<T>> weak = race;
    race->timer = clock.singleShot(limit, [weak, limit] {
      auto race = weak.lock();
      if (!race || race->settled()) return;
      race->outcome.setError(std::make_exception_ptr(TimeoutException(limit)));
      race->resumeWaiter();
    });
  }
  detail::TimeoutAwaiter<T> awaiter(race);  // named: see SharedAwaiter
  co_return co_await awaiter;
}

template <typename T>
QCoro::Task<T> withTimeout(SharedTask<T> task, std::chrono::milliseconds limit, Clock& clock = Clock::system()) {
  return withTimeout(task.get(), limit, clock);
}

}  // namespace kq
