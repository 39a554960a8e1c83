#include "client/rule_subscriptions/rule_work_runner.h"

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/async/worker.h"

namespace kq {
namespace {

// Rule work comes in chains of short runs that each wait for the last: a refresh's load, then its
// write, then a blob read per subscription. On a busy machine a thread made for each run waits for
// the scheduler longer than a blob takes to decode, while a thread that is only woken runs at once.
// So a finished thread waits a while for the next run; a run that finds none idle gets a new one,
// so a long run never holds up another. The thread that went idle last takes the next run: a chain
// stays on the threads it ran on, whose heaps hold the memory its last lists were freed to, and the
// threads it no longer needs run out their idle time and end.
class WorkerThreads {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Idle* next = idle_.back();
      idle_.pop_back();
      next->job = std::move(job);
      next->wake.notify_one();
      return;
    }
    // No thread for it: the run is dropped and the caller's await fails instead.
    std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
  }

 private:
  static constexpr std::size_t kMostIdle = 4;
  static constexpr auto kIdleLife = std::chrono::seconds(5);

  // A thread waiting for a run; post hands it the run directly.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void serve(std::function<void()> job) {
    Idle self;
    for (;;) {
      job();
      job = nullptr;  // what it held goes before the lock is taken
      std::unique_lock lock(mutex_);
      if (idle_.size() >= kMostIdle) return;
      idle_.push_back(&self);
      const bool woken = self.wake.wait_for(lock, kIdleLife, [&self] { return self.job != nullptr; });
      if (!woken) {
        std::erase(idle_, &self);
        return;
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  std::mutex mutex_;
  std::vector<Idle*> idle_;  // the last one idle at the back
};

// Never destroyed: idle threads may still wait on it while the process exits.
WorkerThreads& workerThreads() {
  static auto* threads = new WorkerThreads;
  return *threads;
}

// What a run and its awaiter share; the awaiter resumes on the UI thread once the work is done.
struct PooledRun {
  std::function<void()> work;
  std::string threadName;
  std::exception_ptr failure;
  std::coroutine_handle<> waiter;
};

struct PooledAwaiter {
  std::shared_ptr<PooledRun> run;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    detail::ensureUiDispatcher();
    run->waiter = waiter;
    ++detail::workersInFlightCount();
    auto job = [run = run] {
      if (!run->threadName.empty()) detail::nameCurrentThread(run->threadName);
      try {
        run->work();
      } catch (...) {
        run->failure = std::current_exception();
      }
      detail::releaseThreadCryptoState();
      detail::postToUiThread([run] {
        --detail::workersInFlightCount();
        run->waiter.resume();
      });
      // What the work captured goes here, never on the UI thread, and after the hand-off: the
      // awaiter need not wait for a large buffer's release.
      run->work = nullptr;
    };
    try {
      workerThreads().post(std::move(job));
    } catch (...) {
      --detail::workersInFlightCount();
      throw;
    }
  }
  void await_resume() const {
    if (run->failure) std::rethrow_exception(run->failure);
  }
};

class ThreadRunner final : public RuleWorkRunner {
 public:
  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    auto shared = std::make_shared<PooledRun>();
    shared->work = std::move(work);
    shared->threadName = std::move(threadName);
    PooledAwaiter awaiter{std::move(shared)};  // named: g++ 12 copies an awaiter made in the co_await
    co_await awaiter;
  }
};

}  // namespace

RuleWorkRunner& threadRuleWorkRunner() {
  static ThreadRunner runner;
  return runner;
}

}  // namespace kq
