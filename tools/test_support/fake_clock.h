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
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "client/foundation/async/clock.h"

namespace kq::test {

class FakeClock : public kq::Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  std::chrono::system_clock::time_point now() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonicNow() const override { return mono_; }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> fn) override;
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> fn) override;

  void advance(std::chrono::milliseconds d);
  void setNow(std::chrono::system_clock::time_point wall);  // wall time only
  std::size_t pendingTimers() const;

 private:
  struct Timer;
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  TimerHandle schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> fn);
  void moveTo(std::chrono::steady_clock::time_point t);

  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::uint64_t nextSeq_ = 0;
  std::shared_ptr<std::map<Key, std::shared_ptr<Timer>>> timers_;
};

}  // namespace kq::test
