#pragma once
// Waiting for coroutines in tests. waitFor runs the Qt event loop until the task is done and gives
// its value or rethrows its error; with a FakeClock, advance the clock first (a task waiting on
// fake time never finishes on its own). waitUntil is for real I/O only, never for time budgets.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/outcome.h"

namespace kq::test {

// Processes posted events (and deferred deletions) until none are left.
void drainEvents();

bool waitUntil(std::function<bool()> cond, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

namespace detail {

// Completion flag with a way to stop the event loop that waits for it.
struct Waker {
  bool done = false;
  void* loop = nullptr;  // the QEventLoop that waits, while it runs
  void finish();
  // Runs an event loop until finish(); false when the safety limit passed first.
  bool run(std::chrono::milliseconds safetyLimit);
};

template <typename T>
struct WaitSlot : Waker {
  kq::detail::Outcome<T> outcome;
};

template <typename T>
QCoro::Task<void> fillSlot(std::shared_ptr<WaitSlot<T>> slot, QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      slot->outcome.setValue();
    } else {
      slot->outcome.setValue(co_await task);
    }
  } catch (...) {
    slot->outcome.setError(std::current_exception());
  }
  slot->finish();
}

}  // namespace detail

template <typename T>
T waitFor(QCoro::Task<T> task) {
  auto slot = std::make_shared<detail::WaitSlot<T>>();
  (void)detail::fillSlot(slot, std::move(task));
  // The limit only keeps a broken test from hanging; the slot outlives it safely.
  if (!slot->run(std::chrono::seconds(60)))
    throw std::runtime_error("waitFor: the task did not finish");
  return slot->outcome.take();
}

}  // namespace kq::test
