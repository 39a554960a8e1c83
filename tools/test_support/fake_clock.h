#pragma once
// A Clock whose time moves only when the test says so. It starts at 2026-01-01T00:00:00Z with
// monotonic time 0. advance() fires due timers in due order (ties in scheduling order) and drains
// posted events before and after each firing, so resumed coroutines run and timers they schedule
// fire too when they fall inside the advanced span.
//
//   kq::test::FakeClock clock;
//   auto task = kq::withTimeout(work(), 5s, clock);
//   clock.advance(5s);               // the timeout fires here
//   EXPECT_THROW(kq::test::waitFor(std::move(task)), kq::TimeoutException);
//
// A worker blocked in sleepFor() wakes once advance() reaches its wake time; waitForSleeper() lets
// the test see that a worker is asleep before it advances:
//   while (!done) if (clock.waitForSleeper()) clock.advance(50ms);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "client/foundation/async/clock.h"

namespace kq::test {

class FakeClock : public kq::Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> fn) override;
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> fn) override;
  // Any thread: blocks until advance() reaches now + delay (a minute of real time at most, so a
  // broken test fails instead of hanging: then it throws std::runtime_error).
  void sleepFor(std::chrono::milliseconds delay) override;

  void advance(std::chrono::milliseconds d);
  void setNow(std::chrono::system_clock::time_point wall);  // wall time only
  std::size_t pendingTimers() const;
  // True once some thread sleeps in sleepFor() and its wake time is still ahead; false when
  // `realLimit` of real time passed first.
  bool waitForSleeper(std::chrono::milliseconds realLimit = std::chrono::milliseconds(100));

 private:
  struct Timer;
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  TimerHandle schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> fn);
  void moveTo(std::chrono::steady_clock::time_point t);

  bool sleeperAhead() const;  // with mutex_ held

  // Time is read and slept on from worker threads: guarded by mutex_, timers are UI-thread only.
  mutable std::mutex mutex_;
  std::condition_variable timeMoved_;
  std::multiset<std::chrono::steady_clock::time_point> sleepers_;  // wake times
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::uint64_t nextSeq_ = 0;
  std::shared_ptr<std::map<Key, std::shared_ptr<Timer>>> timers_;
};

}  // namespace kq::test
