/*
 * Checks the header parsing, the counters and stream of the process-wide signals, and the timing
 * of the throttle. The throttle tests run on a fake clock that they advance by hand, and count
 * refreshes through a callback, so each expectation shows whether a header fired at once, was
 * delayed or was ignored.
 */
#include "client/lanes/entry_pool_signals.h"

#include <gtest/gtest.h>

#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

TEST(EntryPoolSignalsTest, HeaderValues) {
  // The mixed-case name is found by the lower-casing pass, and the blanks around v7 are trimmed.
  EXPECT_EQ(entryPoolVersionHeader({{"X-Vantel-Entry-Pool-Version", " v7 "}}), "v7");
  EXPECT_EQ(entryPoolVersionHeader({{"x-vantel-entry-pool-version", std::string(129, 'v')}}), std::nullopt);
  EXPECT_EQ(entryPoolVersionHeader({{"x-vantel-entry-pool-version", "  "}}), std::nullopt);
  EXPECT_EQ(laneRulesHeaderOf({{"x-vantel-lane-rules", "5.0123456789abcdef"}}),
            (LaneRulesDigestHeader{5, "0123456789abcdef"}));
  EXPECT_EQ(laneRulesHeaderOf({{"x-vantel-lane-rules", "5.0123456789ABCDEF"}}), LaneRulesDigestHeader{});
  // Seventeen digits, one more than the pattern allows, give the empty header instead of an
  // overflow.
  EXPECT_EQ(laneRulesHeaderOf({{"x-vantel-lane-rules", "12345678901234567.0123456789abcdef"}}), LaneRulesDigestHeader{});
  EXPECT_EQ(laneRulesHeaderOf({}), LaneRulesDigestHeader{});
}

TEST(EntryPoolSignalsTest, CountsAndPublishesLaneRulesHeaders) {
  EntryPoolSignals& signals = EntryPoolSignals::instance();
  std::vector<LaneRulesDigestHeader> seen;
  auto sub = signals.laneRules().subscribe([&](const LaneRulesDigestHeader& h) { seen.push_back(h); });
  // The instance is shared by the whole process, so the counters are compared with their earlier
  // values, not with zero.
  const auto present = signals.laneRulesHeadersPresent();
  const auto absent = signals.laneRulesHeadersAbsent();
  signals.parseLaneRulesHeader({{"x-vantel-lane-rules", "1.0123456789abcdef"}});
  signals.parseLaneRulesHeader({});
  EXPECT_EQ(signals.laneRulesHeadersPresent(), present + 1);
  EXPECT_EQ(signals.laneRulesHeadersAbsent(), absent + 1);
  EXPECT_EQ(seen.size(), 2u);
}

// The throttle is declared last because its initializer takes a reference to clock, which must be
// constructed by then.
struct ThrottleTest : ::testing::Test {
  test::FakeClock clock;
  int refreshes = 0;
  bool withdrawn = false;
  bool hotReload = true;
  LaneRulesSignalThrottle throttle{[this] { return withdrawn; }, [this] { return hotReload; }, [this] { ++refreshes; },
                                   clock};
  void header(std::optional<std::int64_t> generation) {
    throttle.onHeader(generation ? LaneRulesDigestHeader{generation, "0123456789abcdef"} : LaneRulesDigestHeader{});
  }
};

TEST_F(ThrottleTest, OneRefreshAMinute) {
  header(5);
  header(5);
  EXPECT_EQ(refreshes, 1);
  clock.advance(10s);
  // Generation 6 arms a timer for the remaining 50 s; 7 and 8 find it active and add nothing. The
  // steps below reach 59 s, then 60 s, when the single delayed refresh runs.
  header(6);
  header(7);
  header(8);
  EXPECT_EQ(refreshes, 1);
  clock.advance(49s);
  EXPECT_EQ(refreshes, 1);
  clock.advance(1s);
  EXPECT_EQ(refreshes, 2);
  clock.advance(120s);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(ThrottleTest, ReappearanceCountsOnlyWhileWithdrawn) {
  header(3);  // the first header after start-up is no reappearance
  EXPECT_EQ(refreshes, 1);
  // Moves past the spacing, so a refresh wrongly caused by the next headers would show at once
  // instead of waiting on a timer.
  clock.advance(61s);
  header(std::nullopt);
  header(3);
  EXPECT_EQ(refreshes, 1);
  withdrawn = true;
  header(std::nullopt);
  header(3);
  EXPECT_EQ(refreshes, 2);
  clock.advance(61s);
  hotReload = false;
  // Generation 9 is an advance and the spacing has passed, so only the hot reload probe holds the
  // refresh back.
  header(9);
  EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace kq
