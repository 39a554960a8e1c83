#pragma once
// Actions of one holder, one after another: each enqueued action starts once the previous one has
// finished (succeeded or failed), in the order they were handed in. The queue's tail moves in the
// caller's turn, before anything is awaited, so the order is the order of the calls even when the
// returned tasks are awaited later or never. A failing action fails only its own caller's task.
// UI thread only.
//
//   SerialQueue queue;
//   auto read = [this] { return readJournal(); };
//   auto entries = co_await queue.enqueue(std::move(read));   // name lambdas: see worker.h
#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/outcome.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/ui_dispatch.h"

namespace kq {

class SerialQueue {
 public:
  SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  template <typename T>
  QCoro::Task<T> enqueue(std::function<QCoro::Task<T>()> action) {
    Completer<void> done;
    SharedTask<void> previous = std::exchange(tail_, done.future());
    ++*pending_;
    return step<T>(std::move(previous), std::move(done), std::move(action), pending_);
  }

  // Same, for any callable that returns a QCoro::Task.
  template <typename F>
    requires std::invocable<F&>
  auto enqueue(F action) {
    using Task = std::invoke_result_t<F&>;
    using T = typename Task::value_type;
    return enqueue<T>(std::function<QCoro::Task<T>()>(std::move(action)));
  }

  // The name the outboxes and the core's operation queue use.
  template <typename F>
  auto run(F&& action) {
    return enqueue(std::forward<F>(action));
  }

  // Completes once every action handed in before it has finished.
  QCoro::Task<void> drain();
  // Actions handed in that have not finished yet (a drain counts as one while it waits).
  std::size_t pending() const { return *pending_; }

 private:
  template <typename T>
  static QCoro::Task<T> step(SharedTask<void> previous, Completer<void> done, std::function<QCoro::Task<T>()> action,
                             std::shared_ptr<std::size_t> pending) {
    if (!previous.isDone()) {
      co_await previous;  // never fails: every step completes its Completer normally
      // The previous step resumed us inline; continue from the event loop so a long backlog
      // does not nest one step inside the other.
      detail::ResumeFromEventLoop hop;
      co_await hop;
    }
    detail::Outcome<T> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await action();
        outcome.setValue();
      } else {
        outcome.setValue(co_await action());
      }
    } catch (...) {
      outcome.setError(std::current_exception());
    }
    --*pending;
    done.complete();
    co_return outcome.take();
  }

  SharedTask<void> tail_;
  std::shared_ptr<std::size_t> pending_ = std::make_shared<std::size_t>(0);
};

using SerialLock = SerialQueue;

}  // namespace kq
