/*
 * Checks the fake clock that other tests drive by hand, then the real clock on Qt timers. The fake
 * clock tests move time only through advance(), so their due times are exact; the last test waits
 * in real time and therefore checks only which timers fired, not when.
 */
#include "client/foundation/async/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

TEST(FakeClockTest, FiresDueTimersInOrderIncludingOnesScheduledWhileAdvancing) {
  test::FakeClock clock;
  std::vector<std::string> fired;
  // Keeps the handles alive, since a dropped handle cancels its timer.
  std::vector<TimerHandle> handles;
  handles.push_back(clock.singleShot(30ms, [&] { fired.push_back("c@30"); }));
  handles.push_back(clock.singleShot(10ms, [&] {
    fired.push_back("a@10");
    // Scheduled from a callback: due at 25, inside the span, so it fires in this advance.
    handles.push_back(clock.singleShot(15ms, [&] { fired.push_back("b@25"); }));
  }));
  handles.push_back(clock.singleShot(30ms, [&] { fired.push_back("d@30"); }));  // tie: scheduling order
  handles.push_back(clock.singleShot(31ms, [&] { fired.push_back("late"); }));

  // The callback at 10 schedules 10 + 15 = 25, which lands ahead of the two timers at 30. The one
  // due at 31 stays pending, hence the count of 1.
  clock.advance(30ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "b@25", "c@30", "d@30"}));
  EXPECT_EQ(clock.pendingTimers(), 1u);
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), 30ms);
}

TEST(FakeClockTest, CallbacksSeeTheirOwnDueTimeAndWallTimeFollows) {
  test::FakeClock clock;
  const auto start = clock.now();
  EXPECT_EQ(start, std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  std::chrono::steady_clock::duration seenMono{};
  std::chrono::system_clock::duration seenWall{};
  auto handle = clock.singleShot(400ms, [&] {
    seenMono = clock.monotonicNow().time_since_epoch();
    seenWall = clock.now() - start;
  });
  // One step goes past the due time, yet the callback must read 400 ms and not 1 s: the clock
  // stops at each due time on the way.
  clock.advance(1s);
  EXPECT_EQ(seenMono, 400ms);
  EXPECT_EQ(seenWall, 400ms);
  EXPECT_EQ(clock.now() - start, 1s);

  clock.setNow(start + 24h);  // wall only
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), 1s);
  EXPECT_EQ(clock.now() - start, 24h);
}

TEST(FakeClockTest, CancelDestroyAndSelfCancelStopTimers) {
  test::FakeClock clock;
  int periodicFires = 0;
  int cancelledFires = 0;
  TimerHandle periodic;
  periodic = clock.periodic(100ms, [&] {
    if (++periodicFires == 3) periodic = TimerHandle();  // destroys its own handle mid-callback
  });
  auto cancelled = clock.singleShot(50ms, [&] { ++cancelledFires; });
  EXPECT_TRUE(cancelled.active());
  cancelled.cancel();
  EXPECT_FALSE(cancelled.active());
  { auto dropped = clock.singleShot(10ms, [&] { ++cancelledFires; }); }

  // The periodic timer could fire at 100, 200 and so on up to 1000 ms; dropping its handle in the
  // third call ends it at 300.
  clock.advance(1s);
  EXPECT_EQ(periodicFires, 3);
  EXPECT_EQ(cancelledFires, 0);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClockTest, SleepResumesExactlyAtItsDueTime) {
  test::FakeClock clock;
  bool resumed = false;
  // Clock and flag are parameters, not captures: the lambda object dies at the end of this
  // statement, while the suspended coroutine goes on using both.
  auto task = [](Clock& c, bool& flag) -> QCoro::Task<void> {
    co_await c.sleep(2s);
    flag = true;
  }(clock, resumed);
  clock.advance(1999ms);
  EXPECT_FALSE(resumed);
  clock.advance(1ms);
  EXPECT_TRUE(resumed);
  test::waitFor(std::move(task));
}

TEST(SystemClockTest, QtTimersFireAndCancelledOnesDoNot) {
  auto& clock = Clock::system();
  int fired = 0;
  auto cancelled = clock.singleShot(1ms, [&] { fired += 100; });
  cancelled.cancel();
  auto timer = clock.singleShot(1ms, [&] { ++fired; });
  test::waitFor(clock.sleep(5ms));
  EXPECT_TRUE(test::waitUntil([&] { return fired != 0; }));
  // The cancelled timer would have added 100, so exactly 1 shows that only the live one fired, and
  // only once.
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.active());
  const auto now = clock.now().time_since_epoch();
  // The cast drops anything finer than a microsecond, so equality shows now() had nothing finer to
  // lose.
  EXPECT_EQ(now, std::chrono::duration_cast<std::chrono::microseconds>(now));
}

}  // namespace
}  // namespace kq
