/*
 * Drives one initializer through a failed set-up, a repeated one that succeeds and a call that
 * finds the work done, comparing the debug console after the failure and after the last call. It
 * then lets the event service flush on the same fake clock, to show that the batch callback was
 * hooked up.
 */
#include "client/net/anomaly_detection_initializer.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/debug_console.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(AnomalyDetectionInitializer, SetsUpOnceAndStartsAgainAfterAFailure) {
  test::FakeClock clock;
  int guardCalls = 0;
  AnomalyDetectionInitializer initializer(
      [&] {
        // The count rises before the throw, so it ends at 2: one failed and one completed set-up.
        // The third initialize() returns before it reaches the guard.
        if (++guardCalls == 1) throw StateError("guard unavailable");
      },
      [&] { return std::make_unique<AnomalyEventService>(clock, AnomalyEventService::unavailableDelivery()); });
  int eventReports = 0;
  initializer.setCreateEventReport([&] { ++eventReports; });
  test::DebugConsole console;

  EXPECT_THROW(test::waitFor(initializer.initialize()), StateError);
  EXPECT_FALSE(initializer.initialized());
  EXPECT_EQ(console.lines(), (Lines{"AnomalyDetectionInitializer: 开始初始化异常检测系统...",
                                    "AnomalyDetectionInitializer: 初始化异常: StateError: guard unavailable"}));
  console.clear();

  test::waitFor(initializer.initialize());
  EXPECT_TRUE(initializer.initialized());
  ASSERT_NE(initializer.events(), nullptr);
  test::waitFor(initializer.initialize());
  EXPECT_EQ(guardCalls, 2);
  EXPECT_EQ(eventReports, 1);  // the failed set-up stopped before it
  EXPECT_EQ(console.lines(), (Lines{"AnomalyDetectionInitializer: 开始初始化异常检测系统...",
                                    "AnomalyDetectionInitializer: 异常检测系统初始化完成",
                                    "AnomalyDetectionInitializer: 系统已初始化"}));
  console.clear();

  initializer.events()->record({{"kind", "burst"}});
  // Five minutes is one flush interval. The delivery fails, but the batch callback runs after a
  // failure too, so its line is the last.
  clock.advance(5min);
  EXPECT_EQ(console.lines().back(), "AnomalyDetectionInitializer: 事件批次准备就绪 (1 个事件)");
}

}  // namespace
}  // namespace kq
