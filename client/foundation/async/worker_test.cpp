#include "client/foundation/async/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include "client/foundation/async/timeout.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

std::string currentThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(RunOnWorkerTest, RunsOffTheUiThreadAndResumesOnIt) {
  struct Seen {
    std::thread::id worker;
    std::string workerName;
    bool resumedOnUi = false;
  };
  auto seen = std::make_shared<Seen>();
  auto task = [](std::shared_ptr<Seen> seen) -> QCoro::Task<int> {
    auto work = [seen] {
      seen->worker = std::this_thread::get_id();
      seen->workerName = currentThreadName();
      return 6 * 7;
    };
    int v = co_await runOnWorker(std::move(work), "kq-worker-test-long-name");
    seen->resumedOnUi = QThread::currentThread() == QCoreApplication::instance()->thread();
    co_return v;
  }(seen);
  EXPECT_EQ(test::waitFor(std::move(task)), 42);
  EXPECT_NE(seen->worker, std::this_thread::get_id());
  EXPECT_EQ(seen->workerName, "kq-worker-test-");  // the OS keeps 15 bytes
  EXPECT_TRUE(seen->resumedOnUi);
}

TEST(RunOnWorkerTest, RethrowsTheWorkersExceptionIncludingVoidWork) {
  EXPECT_THROW(test::waitFor(runOnWorker([]() -> int { throw std::out_of_range("w"); })), std::out_of_range);
  EXPECT_THROW(test::waitFor(runOnWorker([] { throw std::logic_error("v"); })), std::logic_error);
  std::atomic<bool> ran = false;
  test::waitFor(runOnWorker([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// The awaiter gives up (timeout) or never awaits (task dropped) while the worker still runs; the
// worker's late result must land in shared state without touching anything freed.
TEST(RunOnWorkerTest, WorkerThatOutlivesItsWaiterFinishesSafely) {
  for (bool dropTask : {false, true}) {
    SCOPED_TRACE(dropTask ? "task dropped" : "awaiter timed out");
    test::FakeClock clock;
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto work = [gate = release->get_future().share(), finished] {
      gate.wait();
      auto big = std::make_unique<std::string>(1024, 'x');  // a value that must be freed once
      finished->store(true);
      return big;
    };
    if (dropTask) {
      (void)runOnWorker(work);
    } else {
      auto bounded = withTimeout(runOnWorker(work), 100ms, clock);
      clock.advance(100ms);
      EXPECT_THROW(test::waitFor(std::move(bounded)), TimeoutException);
    }
    EXPECT_EQ(workersInFlight(), 1);
    release->set_value();
    // The queued hand-off to the abandoned coroutine still runs.
    EXPECT_TRUE(test::waitUntil([&] {
      test::drainEvents();
      return finished->load() && workersInFlight() == 0;
    }));
  }
}

// The process may end right after a hand-off, and a worker thread that exits after the crypto
// library's exit handler ran no longer gives its per-thread state back: a sanitizer build reports
// it as leaked. The worker gives it back before the hand-off, which its thread shows as it ends.
TEST(RunOnWorkerTest, GivesTheCryptoLibrarysThreadStateBackBeforeTheHandOff) {
  // Set on the worker thread as it ends, after the hand-off: the error its queue holds then.
  struct QueueAtThreadEnd {
    std::shared_ptr<std::promise<unsigned long>> seen;
    ~QueueAtThreadEnd() {
      const unsigned long queued = ERR_peek_error();
      // Looking allocates the thread's state again; it is given back before the test may end, or
      // the leak check of a process that exits meanwhile would count it.
      OPENSSL_thread_stop();
      seen->set_value(queued);
    }
  };
  auto seen = std::make_shared<std::promise<unsigned long>>();
  auto work = [seen] {
    thread_local QueueAtThreadEnd atEnd{seen};
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return ERR_peek_error() != 0;
  };
  EXPECT_TRUE(test::waitFor(runOnWorker(std::move(work), "kq-crypto-test")));
  auto atEnd = seen->get_future();
  ASSERT_EQ(atEnd.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(atEnd.get(), 0u) << "the error queue of the worker outlived its hand-off";
}

// What the callable captured is never copied and is freed on the worker: a large captured document
// freed by the awaiting coroutine held the UI thread for tens of milliseconds.
TEST(RunOnWorkerTest, WhatTheWorkCapturedIsNeitherCopiedNorFreedOnTheUiThread) {
  struct Seen {
    std::atomic<int> copies = 0;
    std::thread::id freedOn;
  };
  struct Payload {
    explicit Payload(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    Payload(const Payload& other) : seen(other.seen) { ++seen->copies; }
    Payload(Payload&& other) noexcept = default;
    ~Payload() {
      if (seen) seen->freedOn = std::this_thread::get_id();  // a moved-from payload holds nothing
    }
    std::shared_ptr<Seen> seen;
  };
  auto seen = std::make_shared<Seen>();
  auto task = [](std::shared_ptr<Seen> seen) -> QCoro::Task<int> {
    auto work = [payload = Payload(seen)] { return payload.seen->copies.load(); };
    co_return co_await runOnWorker(std::move(work), "kq-payload-test");
  }(seen);
  EXPECT_EQ(test::waitFor(std::move(task)), 0);
  EXPECT_EQ(seen->copies.load(), 0);
  EXPECT_NE(seen->freedOn, std::thread::id{});
  EXPECT_NE(seen->freedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace kq
