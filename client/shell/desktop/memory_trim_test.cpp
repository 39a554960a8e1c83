/*
 * Checks the trim's timing on a fake clock, with real background reasons and observable values
 * pushing the state changes. The trim itself is a stub returning a fixed bool, so the tests read
 * the trims() counter and the log line rather than memory use. Between them they cover the delay,
 * cancelling, a busy firing and attaching late.
 */
#include "client/shell/desktop/memory_trim.h"

#include <gtest/gtest.h>

#include "client/foundation/platform/background_reasons.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

class MemoryTrimTest : public ::testing::Test {
 protected:
  MemoryTrimTest() : trim(clock, reasons, [this] { return busy; }, [this] { return true; }) {
    trim.attach(coreRunning, connectAttempts);
  }
  test::FakeClock clock;
  BackgroundReasons reasons;
  ObservableValue<bool> coreRunning{false};
  ObservableValue<int> connectAttempts{0};
  bool busy = false;
  // Declared last so that it is destroyed first: its destructor still needs reasons, and its
  // callbacks read busy.
  MemoryTrim trim;
};

TEST_F(MemoryTrimTest, OneTrimPerBackgroundPeriodAndNoneWhenRestoredInTime) {
  test::LogCapture log;
  reasons.onWindowMinimize();
  clock.advance(59s);
  EXPECT_EQ(trim.trims(), 0);
  // 59 s + 1 s lands exactly on the 60 s delay.
  clock.advance(1s);
  EXPECT_EQ(trim.trims(), 1);
  EXPECT_EQ(log.count("[MemoryTrim] working set trimmed (emptied=true)"), 1u);
  // Staying in the background does not trim again; a second reason is the same period.
  reasons.onWindowEvent("hide");
  clock.advance(10min);
  EXPECT_EQ(trim.trims(), 1);

  reasons.onWindowRestore();  // clears both reasons
  EXPECT_FALSE(reasons.isBackground());
  reasons.onWindowEvent("hide");
  clock.advance(30s);
  // Shown after 30 of the 60 s, which cancels the timer; the ten minutes that follow add nothing.
  reasons.onWindowEvent("show");
  clock.advance(10min);
  EXPECT_EQ(trim.trims(), 1);
  reasons.onWindowEvent("hide");
  clock.advance(60s);
  EXPECT_EQ(trim.trims(), 2);
}

TEST_F(MemoryTrimTest, NeverWhileConnectedAndOnceAfterTheCoreStopsInTheBackground) {
  coreRunning.set(true);
  busy = true;
  // Going to the background arms the timer even with the core running; busy is asked only at 60 s.
  reasons.onWindowMinimize();
  clock.advance(5min);
  EXPECT_EQ(trim.trims(), 0);
  EXPECT_FALSE(trim.armed());  // a busy firing leaves no timer behind

  busy = false;
  coreRunning.set(false);  // disconnected while still in the background
  clock.advance(59s);
  EXPECT_EQ(trim.trims(), 0);
  connectAttempts.set(1);  // a new attempt disarms
  clock.advance(5min);
  EXPECT_EQ(trim.trims(), 0);
  coreRunning.set(true);
  // The flag goes up and down again to produce a new core stop, which arms a full 60 s.
  coreRunning.set(false);
  clock.advance(60s);
  EXPECT_EQ(trim.trims(), 1);
}

TEST(MemoryTrimAttach, ArmsAtOnceWhenAlreadyInTheBackground) {
  test::FakeClock clock;
  BackgroundReasons reasons;
  reasons.setReason(UiHiddenSource::lifecycle, true);
  ObservableValue<bool> running{false};
  ObservableValue<int> attempts{0};
  MemoryTrim trim(clock, reasons, [] { return false; }, [] { return false; });
  trim.attach(running, attempts);
  test::LogCapture log;
  clock.advance(60s);
  EXPECT_EQ(trim.trims(), 1);
  EXPECT_EQ(log.count("(emptied=false)"), 1u);
}

}  // namespace
}  // namespace kq
