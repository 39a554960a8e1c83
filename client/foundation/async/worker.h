#pragma once
// Blocking work off the UI thread: runOnWorker(fn) runs fn on a short-lived thread of its own and
// resumes the awaiting coroutine on the UI thread with fn's result or exception.
//
// The worker and the awaiter share the result through a reference-counted state, and the
// resumption is queued to a dispatcher object of the UI thread, so a worker that outlives its
// awaiter (the awaiter timed out or nobody awaits the task) finishes and cleans up safely. Once
// the application object is gone, late results are dropped.
//
// g++ 12 destroys a capturing lambda (or any braced aggregate) that is created inside a co_await
// expression twice. Name the callable first:
//   auto work = [path] { return readFileBytes(path); };
//   auto bytes = co_await runOnWorker(std::move(work), "kq-read");
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/outcome.h"
#include "client/foundation/async/ui_dispatch.h"

namespace kq {

namespace detail {

// Gives the calling thread a name the OS shows (at most 15 bytes are kept).
void nameCurrentThread(const std::string& name);
// Workers started and not yet handed back to the UI thread.
std::atomic<int>& workersInFlightCount();
// Frees what the crypto library keeps for the calling thread (its error queue and the like).
void releaseThreadCryptoState();

template <typename R>
struct WorkerState {
  Outcome<R> result;
  std::coroutine_handle<> waiter;
};

template <typename F>
struct WorkerJob {
  std::unique_ptr<F> fn;
  std::string threadName;
};

// g++ 12 copies an awaiter named in a co_await, so the awaiter holds the job only through a shared
// pointer, and the worker takes the callable out of it: no copy of what fn captured is left behind
// to be freed on the UI thread.
template <typename R, typename F>
struct WorkerAwaiter {
  WorkerAwaiter(std::shared_ptr<WorkerState<R>> s, std::unique_ptr<F> f, std::string name)
      : state(std::move(s)), job(std::make_shared<WorkerJob<F>>(WorkerJob<F>{std::move(f), std::move(name)})) {}
  std::shared_ptr<WorkerState<R>> state;
  std::shared_ptr<WorkerJob<F>> job;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    ensureUiDispatcher();
    state->waiter = waiter;
    ++workersInFlightCount();
    std::thread([state = state, fn = std::move(job->fn), name = std::move(job->threadName)]() mutable {
      if (!name.empty()) nameCurrentThread(name);
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          state->result.setValue();
        } else {
          state->result.setValue((*fn)());
        }
      } catch (...) {
        state->result.setError(std::current_exception());
      }
      {
        [[maybe_unused]] auto release = std::move(fn);  // what fn holds goes on the worker, before the hand-off
      }
      // Also before the hand-off: the process may end right after it, and a thread that exits after
      // the crypto library's exit handler ran can no longer give its state back.
      releaseThreadCryptoState();
      postToUiThread([state] {
        --workersInFlightCount();
        state->waiter.resume();
      });
    }).detach();
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

// How many workers have not yet handed their result back to the UI thread, including those whose
// awaiter has stopped waiting; read on the UI thread.
inline int workersInFlight() { return detail::workersInFlightCount().load(); }

namespace detail {
template <typename R, typename F>
QCoro::Task<R> runOwnedOnWorker(std::unique_ptr<F> fn, std::string threadName) {
  auto state = std::make_shared<WorkerState<R>>();
  WorkerAwaiter<R, F> awaiter(state, std::move(fn), std::move(threadName));  // named: see SharedAwaiter
  co_await awaiter;
  co_return state->result.take();
}
}  // namespace detail

// fn reaches the worker in a move-only owner, so that no copy of it (and of all it captured) stays
// with the awaiting coroutine to be freed on the UI thread: ~50 ms for a 16 MiB document.
template <typename F>
auto runOnWorker(F fn, std::string threadName = {}) -> QCoro::Task<std::invoke_result_t<F>> {
  return detail::runOwnedOnWorker<std::invoke_result_t<F>>(std::make_unique<F>(std::move(fn)), std::move(threadName));
}

}  // namespace kq
