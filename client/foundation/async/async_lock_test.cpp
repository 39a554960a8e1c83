/*
 * Checks the lock's queue order with a fake clock and its guard's single release with direct
 * calls. Tasks start running when they are created, so each lock() call takes its place in the
 * queue at that line.
 */
#include "client/foundation/async/async_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

// The name is taken by value so that it lives in the coroutine frame across the suspensions; lock,
// clock and log are references and must outlive the task. The guard releases when the frame's
// locals are destroyed, after the sleep.
QCoro::Task<void> holdFor(AsyncLock& lock, Clock& clock, std::string name, std::chrono::milliseconds d,
                          std::vector<std::string>& log) {
  auto guard = co_await lock.lock();
  log.push_back(name);
  co_await clock.sleep(d);
}

TEST(AsyncLockTest, WaitersGetTheLockInArrivalOrderWithoutBarging) {
  test::FakeClock clock;
  AsyncLock lock;
  std::vector<std::string> log;
  std::vector<QCoro::Task<void>> holders;
  holders.push_back(holdFor(lock, clock, "first", 10ms, log));
  for (const char* name : {"w1", "w2", "w3"}) holders.push_back(holdFor(lock, clock, name, 10ms, log));
  EXPECT_TRUE(lock.locked());
  EXPECT_EQ(log, std::vector<std::string>{"first"});

  clock.advance(10ms);  // first releases: the lock passes to w1 before anyone new may take it
  holders.push_back(holdFor(lock, clock, "latecomer", 10ms, log));
  clock.advance(100ms);
  for (auto& h : holders) test::waitFor(std::move(h));
  EXPECT_EQ(log, (std::vector<std::string>{"first", "w1", "w2", "w3", "latecomer"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLockTest, GuardReleasesOnceWhetherUnlockedEarlyOrMoved) {
  AsyncLock lock;
  auto guard = test::waitFor(lock.lock());
  EXPECT_TRUE(guard.ownsLock());
  auto waiting = lock.lock();
  std::optional<AsyncLock::Guard> moved(std::move(guard));
  EXPECT_FALSE(guard.ownsLock());
  moved->unlock();
  // A second release here would find the queue empty and clear the flag, and the locked() check
  // below would fail.
  moved.reset();  // already released: must not release the waiter's turn
  auto second = test::waitFor(std::move(waiting));
  EXPECT_TRUE(lock.locked());
  auto third = lock.lock();
  // Gives a wrongly posted resume the chance to run before the check that `third` is still
  // waiting.
  test::drainEvents();
  EXPECT_FALSE(third.isReady());
  second.unlock();
  EXPECT_TRUE(test::waitFor(std::move(third)).ownsLock());
}

}  // namespace
}  // namespace kq
