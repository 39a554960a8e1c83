/*
 * Races work of a chosen length against a one-second limit on a fake clock and checks which
 * outcome the awaiter sees. The clock is advanced by hand, first to the limit and then, where it
 * matters, past the end of the work. This also shows that work which loses the race still runs to
 * its end.
 */
#include "client/foundation/async/timeout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client/foundation/async/shared_task.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

QCoro::Task<int> work(Clock& clock, std::chrono::milliseconds takes, bool fail, bool& finished) {
  co_await clock.sleep(takes);
  finished = true;
  if (fail) throw std::runtime_error("work failed");
  co_return 42;
}

TEST(WithTimeoutTest, OutcomeDependsOnWhichSideFinishesFirst) {
  struct Case {
    const char* name;
    std::chrono::milliseconds takes;
    bool fail;
    const char* expected;  // "42", "timeout" or "error"
  };
  // In the tie both timers are due at 1000ms. work() runs up to its sleep while withTimeout's
  // argument is built, so its timer is registered before the limit's, and the expected "42" rests
  // on that order.
  const Case cases[] = {
      {"in time", 999ms, false, "42"},
      {"error in time", 10ms, true, "error"},
      {"finishing at the limit wins the tie", 1000ms, false, "42"},
      {"too slow", 5000ms, false, "timeout"},
      {"too slow and failing later", 5000ms, true, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    bool finished = false;
    auto task = withTimeout(work(clock, c.takes, c.fail, finished), 1s, clock);
    clock.advance(1s);
    std::string outcome;
    try {
      outcome = std::to_string(test::waitFor(std::move(task)));
    } catch (const TimeoutException& e) {
      outcome = "timeout";
      EXPECT_EQ(e.after(), 1s);
    } catch (const std::runtime_error&) {
      outcome = "error";
    }
    EXPECT_EQ(outcome, c.expected);
    // The inner work goes on after a timeout and ends without touching the finished awaiter.
    clock.advance(10s);
    // The clock now stands at 11s, past the longest work of 5000ms, so the timed-out cases have
    // finished too.
    EXPECT_TRUE(finished);
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

TEST(WithTimeoutTest, AlreadyFinishedWorkNeedsNoTimer) {
  test::FakeClock clock;
  auto ready = []() -> QCoro::Task<int> { co_return 5; };
  // ready() has its value before withTimeout looks at it, so the race is settled at once and the
  // limit timer is not armed.
  auto task = withTimeout(ready(), 1s, clock);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(test::waitFor(std::move(task)), 5);
}

TEST(WithTimeoutTest, SharedTaskKeepsRunningForOtherAwaiters) {
  test::FakeClock clock;
  bool finished = false;
  SharedTask<int> shared(work(clock, 3s, false, finished));
  auto bounded = withTimeout(shared, 1s, clock);
  auto unbounded = shared.get();
  clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(bounded)), TimeoutException);
  // 1s + 2s reaches the 3s the work needs; the timeout at 1s ended only the bounded wait.
  clock.advance(2s);
  EXPECT_EQ(test::waitFor(std::move(unbounded)), 42);
}

}  // namespace
}  // namespace kq
