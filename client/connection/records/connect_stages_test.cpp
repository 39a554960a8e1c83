/*
 * Runs the stage tracker against a fake clock and checks its stage times, outcomes, limits and
 * snapshots to the millisecond. A typical test begins a flow for an intent, advances the clock,
 * marks stages, and compares recentFlows() with the summaries it expects. The expected times are
 * sums of the advances made since beginFlow, so adding or moving an advance changes the numbers
 * further down the same test. The two timeout texts are checked as well, since they must still
 * name a stage when no flow runs.
 */
#include "client/connection/records/connect_stages.h"

#include <gtest/gtest.h>

#include "tools/test_support/fake_clock.h"

namespace kq {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the step's own
// namespace and not in the unnamed one below. A failed comparison then shows "core_load@120"
// instead of raw bytes.
void PrintTo(const ConnectFlowStep& step, std::ostream* out) { *out << step.stage << "@" << step.tMs; }

namespace {

using namespace std::chrono_literals;
using Steps = std::vector<ConnectFlowStep>;

class ConnectStageTrackerTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  // The clock is declared first because the tracker keeps a reference to it: members are built in
  // this order and destroyed in reverse.
  ConnectStageTracker tracker{clock};
};

TEST_F(ConnectStageTrackerTest, StagesAreTimedFromTheFlowStart) {
  tracker.beginFlow("a");
  clock.advance(120ms);
  tracker.mark(connect_stage::coreLoad);
  clock.advance(30ms);
  tracker.mark(connect_stage::coreStart);
  tracker.mark(connect_stage::coreStart);  // a repeat of the last stage is one step
  clock.advance(250ms);
  EXPECT_EQ(tracker.currentStage(), "core_start");
  // Counted from the first core_start mark at 150 ms; the repeat did not restart the stage.
  EXPECT_EQ(tracker.stageElapsedMs(), 250);
  tracker.mark(connect_stage::coreReady);
  tracker.mark(connect_stage::coreStart);  // not the last one: entered again
  clock.advance(5ms);
  tracker.finishFlowFor("connected", "a");

  const auto flows = tracker.recentFlows();
  ASSERT_EQ(flows.size(), 1u);
  // The total is 120 + 30 + 250 + 5 = 405. The last two steps share 400 because the clock does not
  // move between their marks.
  EXPECT_EQ(flows[0], (ConnectFlowSummary{"connected", 405,
                                          Steps{{"start", 0}, {"core_load", 120}, {"core_start", 150},
                                                {"core_ready", 400}, {"core_start", 400}}}));
  // ordered_json keeps insertion order, so this compares the key order as well as the values.
  EXPECT_EQ(tracker.recentFlowsJson()[0].dump(),
            R"({"outcome":"connected","total_ms":405,"steps":[{"stage":"start","t_ms":0},)"
            R"({"stage":"core_load","t_ms":120},{"stage":"core_start","t_ms":150},)"
            R"({"stage":"core_ready","t_ms":400},{"stage":"core_start","t_ms":400}]})");
  EXPECT_FALSE(tracker.currentStage());
}

TEST_F(ConnectStageTrackerTest, MarksAndQueriesWithoutAFlowDoNothing) {
  tracker.mark(connect_stage::coreStart);
  EXPECT_FALSE(tracker.currentStage());
  EXPECT_FALSE(tracker.stageElapsedMs());
  EXPECT_EQ(tracker.timeoutReason(), "connect_flow_timeout@start");
  EXPECT_EQ(connectWatchdogReason(tracker), "connect_timeout:60s@start");
  EXPECT_TRUE(tracker.recentFlows().empty());

  tracker.beginFlow("a");
  // Names must match exactly, in case and punctuation, and an outcome word is not a stage. None of
  // these may add a step.
  for (std::string_view name : {"Core_Start", "", "core-start", "connected", "running"}) tracker.mark(name);
  EXPECT_EQ(tracker.currentStage(), "start");
  EXPECT_EQ(tracker.recentFlows().at(0).steps, (Steps{{"start", 0}}));
}

TEST_F(ConnectStageTrackerTest, EveryNamedStageIsAccepted) {
  tracker.beginFlow("a");
  // beginFlow has already recorded "start", so the first mark of this loop is a repeat and adds
  // nothing. That is why the flow ends with 14 steps and not 15.
  for (std::string_view stage : kConnectStages) {
    tracker.mark(stage);
    EXPECT_EQ(tracker.currentStage(), std::string(stage));
  }
  EXPECT_EQ(tracker.recentFlows().at(0).steps.size(), kConnectStages.size());
}

TEST_F(ConnectStageTrackerTest, TheSameIntentKeepsItsFlowAndAnotherSupersedesIt) {
  tracker.beginFlow("a");
  clock.advance(10ms);
  tracker.mark(connect_stage::entryPreflight);
  // Beginning the same intent again must neither clear the steps nor restart the time, which the
  // 50 ms total below confirms.
  tracker.beginFlow("a");
  EXPECT_EQ(tracker.currentStage(), "entry_preflight");

  clock.advance(40ms);
  tracker.beginFlow("b");
  EXPECT_EQ(tracker.currentIntentId(), "b");
  const auto flows = tracker.recentFlows();
  ASSERT_EQ(flows.size(), 2u);
  // "a" ran 10 + 40 = 50 ms until "b" replaced it. "b" began at that same moment, so its running
  // total is 0.
  EXPECT_EQ(flows[0], (ConnectFlowSummary{"superseded", 50, Steps{{"start", 0}, {"entry_preflight", 10}}}));
  EXPECT_EQ(flows[1], (ConnectFlowSummary{"running", 0, Steps{{"start", 0}}}));
}

TEST_F(ConnectStageTrackerTest, OnlyTheFlowsOwnIntentFinishesIt) {
  tracker.beginFlow("a");
  // A late finish from another intent must not end the flow that is running now.
  tracker.finishFlowFor("connected", "b");
  EXPECT_EQ(tracker.currentIntentId(), "a");

  struct Case {
    std::string requested;
    std::string stored;
  };
  // "running" is reserved for the current flow in a snapshot, so asking for it stores "failed", as
  // do a wrong case and an empty text.
  const Case cases[] = {{"connected", "connected"}, {"failed", "failed"},       {"timeout", "timeout"},
                        {"superseded", "superseded"}, {"cancelled", "cancelled"}, {"running", "failed"},
                        {"Connected", "failed"},     {"", "failed"}};
  for (const auto& c : cases) {
    // A new tracker for each case, since finished flows pile up and the size check expects exactly
    // one.
    ConnectStageTracker t(clock);
    t.beginFlow("x");
    t.finishFlowFor(c.requested, "x");
    ASSERT_EQ(t.recentFlows().size(), 1u);
    EXPECT_EQ(t.recentFlows()[0].outcome, c.stored) << c.requested;
    EXPECT_FALSE(t.currentIntentId());
  }
}

TEST_F(ConnectStageTrackerTest, AFlowHoldsAtMost64Steps) {
  tracker.beginFlow("a");
  for (int i = 0; i < 100; ++i) {
    clock.advance(1ms);
    // The two stages alternate because a repeat of the last stage would be ignored anyway and the
    // limit would never be reached.
    tracker.mark(i % 2 ? connect_stage::coreStart : connect_stage::coreReady);
  }
  const auto steps = tracker.recentFlows().at(0).steps;
  ASSERT_EQ(steps.size(), ConnectStageTracker::kMaxSteps);
  // "start" plus 63 marks make 64 steps. The last one kept is the mark for i = 62, made at 63 ms;
  // 62 is even, hence core_ready. The 37 marks after it are dropped.
  EXPECT_EQ(steps.back(), (ConnectFlowStep{"core_ready", 63}));
  // The current stage stays the last recorded one.
  EXPECT_EQ(tracker.currentStage(), "core_ready");
  EXPECT_EQ(tracker.stageElapsedMs(), 100 - 63);
}

TEST_F(ConnectStageTrackerTest, AtMostFiveFlowsAreKeptWithTheRunningOneLast) {
  // Flow number i lasts i milliseconds, so totalMs tells below which flows are still kept.
  for (int i = 1; i <= 6; ++i) {
    tracker.beginFlow("f" + std::to_string(i));
    clock.advance(std::chrono::milliseconds(i));
    tracker.finishFlowFor("failed", "f" + std::to_string(i));
  }
  auto flows = tracker.recentFlows();
  ASSERT_EQ(flows.size(), 5u);
  EXPECT_EQ(flows.front().totalMs, 2);  // the first one went
  EXPECT_EQ(flows.back().totalMs, 6);

  tracker.beginFlow("running");
  tracker.mark(connect_stage::coreConfig);
  flows = tracker.recentFlows();
  ASSERT_EQ(flows.size(), 5u);
  // Five completed flows (2 to 6 ms) and the running one make six; the snapshot keeps the last
  // five, so it now opens with the 3 ms flow.
  EXPECT_EQ(flows.front().totalMs, 3);
  EXPECT_EQ(flows.back().outcome, "running");
  EXPECT_EQ(flows.back().steps.back().stage, "core_config");
  // The snapshot trims only itself: finishing the running flow still drops the oldest completed one.
  tracker.finishFlowFor("cancelled", "running");
  flows = tracker.recentFlows();
  ASSERT_EQ(flows.size(), 5u);
  EXPECT_EQ(flows.front().totalMs, 3);
  EXPECT_EQ(flows.back().outcome, "cancelled");
}

TEST_F(ConnectStageTrackerTest, AWallClockStepDoesNotDistortStageTimes) {
  tracker.beginFlow("a");
  // The wall clock goes back three hours in mid-flow. Flow times come from steady_clock points, so
  // the step still reads 20 ms and not a large negative number.
  clock.setNow(clock.now() - std::chrono::hours(3));
  clock.advance(20ms);
  tracker.mark(connect_stage::coreLoad);
  EXPECT_EQ(tracker.recentFlows().at(0).steps.back(), (ConnectFlowStep{"core_load", 20}));
}

}  // namespace
}  // namespace kq
