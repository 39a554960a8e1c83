/*
 * Checks that LaneIpSet::runExclusive runs operations one at a time in call order, and that a
 * failing one is logged, does not reach the awaiting caller and does not block the next.
 */
#include "client/lanes/lane_ip_set.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

TEST(LaneIpSetTest, OperationsRunInCallOrderOneAtATimeAndAFailureIsLoggedNotPassedOn) {
  test::FakeClock clock;
  test::LogCapture log;
  LaneIpSet set;
  std::vector<std::string> trace;
  int running = 0;
  // The name, duration and failure flag are copied into the closure because this factory returns
  // before the operation runs. The coroutine reads them again after its co_await, so the closure
  // must live until it finishes.
  auto operation = [&](std::string name, std::chrono::milliseconds takes, bool fail) {
    return [&, name, takes, fail]() -> QCoro::Task<void> {
      // The post-increment yields the earlier value, so 0 means that no other operation is between
      // its start and end.
      EXPECT_EQ(running++, 0) << name << " overlapped another operation";
      trace.push_back(name + "+");
      co_await clock.sleep(takes);
      trace.push_back(name + "-");
      --running;
      if (fail) throw StateError("lane ip set busy");
    };
  };
  auto apply = set.runExclusive(operation("apply", 200ms, true));
  // Dropped without being awaited: still runs in its turn.
  (void)set.runExclusive(operation("reapply", 50ms, false));
  auto release = set.runExclusive(operation("release", 0ms, false));
  // One step covers all three waits, 200 + 50 + 0 = 250 ms.
  clock.advance(1s);
  EXPECT_EQ(trace, (std::vector<std::string>{"apply+", "apply-", "reapply+", "reapply-", "release+", "release-"}));
  EXPECT_NO_THROW(test::waitFor(std::move(apply)));
  EXPECT_NO_THROW(test::waitFor(std::move(release)));
  EXPECT_EQ(log.count("[LaneIpSet] task failed: StateError: StateError: lane ip set busy"), 1u);
}

TEST(LaneIpSetTest, AnOperationThatThrowsBeforeItsFirstAwaitStillLetsTheNextRun) {
  LaneIpSet set;
  test::LogCapture log;
  bool ran = false;
  // Without co_await or co_return this lambda is a plain function, so the exception leaves the
  // call itself and no task is ever returned.
  auto first = set.runExclusive([]() -> QCoro::Task<void> { throw std::runtime_error("no descriptor"); });
  auto second = set.runExclusive([&]() -> QCoro::Task<void> {
    ran = true;
    co_return;
  });
  test::waitFor(std::move(second));
  test::waitFor(std::move(first));
  EXPECT_TRUE(ran);
  EXPECT_EQ(log.count("[LaneIpSet] task failed: std::runtime_error: no descriptor"), 1u);
}

}  // namespace
}  // namespace kq
