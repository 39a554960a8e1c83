/*
 * Drives the reconciler on a fake clock, so the delays of 30 to 300 s pass at once and can be
 * checked to the second. The fixture stands in for the session: tests set its fields, the
 * reconciler's callbacks read them, and due reconciliations and lane diagnostics are collected in
 * lists. The cases cover debouncing, the retry delays, the staleness fence with its log line and
 * rescheduling, and what reset clears.
 */
#include "client/connection/bypass_reconciler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/nodes/model/server_node.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

// A reconciler on fake time over a session whose state the test sets; each reconciliation due is
// noted with its time and reason.
struct ReconcilerFixture {
  // Declared first because start and the reconciler are initialised from it, and members are
  // initialised in order.
  test::FakeClock clock;
  bool connected = true;
  bool teardown = false;
  std::int64_t epoch = 7;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> runs;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> diagnostics;
  std::chrono::steady_clock::time_point start = clock.monotonicNow();
  // The callbacks capture the fixture and read its fields when called, so a test changes the
  // session by setting a field. The values are positional and must follow the order of the setup's
  // members.
  BypassReconciler reconciler{BypassReconcilerSetup{
      &clock,
      [this] { return connected; },
      {},  // running: as connected
      [this] { return teardown; },
      [this] { return epoch; },
      [this](std::string reason) -> QCoro::Task<void> {
        runs.emplace_back(clock.monotonicNow(), std::move(reason));
        co_return;
      },
      [this](const std::string& reason, const nlohmann::ordered_json& details) { diagnostics.emplace_back(reason, details); }}};

  // Time from the fixture's construction to run i, cut to whole seconds; an index without a run
  // throws.
  std::chrono::seconds at(std::size_t i) const {
    return std::chrono::duration_cast<std::chrono::seconds>(runs.at(i).first - start);
  }
};

// The requests come at 0, 4 and 10 s. Each cancels the timer before it, so the one run is due at
// 10 + 30 = 40 s and carries the last reason.
TEST(BypassReconcilerTest, ABurstOfChangesLeadsToOneReconciliationThirtySecondsAfterTheLast) {
  ReconcilerFixture f;
  f.reconciler.reconcileBypass("MiddlewareManager");
  f.clock.advance(4s);
  f.reconciler.reconcileBypass("ApiDomainManager");
  f.clock.advance(6s);
  f.reconciler.reconcileBypass("ApiRealityService");
  f.clock.advance(60s);
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.at(0), 40s);
  EXPECT_EQ(f.runs[0].second, "ApiRealityService");
}

TEST(BypassReconcilerTest, RetriesWaitLongerUpToFiveMinutesAndAPlainScheduleStartsOver) {
  ReconcilerFixture f;
  test::LogCapture log;
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) {
    const auto before = f.clock.monotonicNow();
    f.reconciler.scheduleBypassRetry("live-update");
    // As long as the longest delay, so the pending retry always fires within the step and the next
    // one is scheduled with an empty timer.
    f.clock.advance(300s);
    ASSERT_EQ(f.runs.size(), static_cast<std::size_t>(i + 1));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(f.runs.back().first - before));
  }
  // The sixth wait repeats 300 s: the count goes on to 6 while the delay stays at the table's last
  // entry.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 300s, 300s}));
  EXPECT_EQ(f.reconciler.bypassReconcileAttempts(), 6);
  EXPECT_EQ(log.count("[MirdCore] Bypass reconcile (live-update): scheduling zero-disruption retry in 240s"), 1u);
  // The count falls to 0 as soon as the plain request is made, before its timer fires.
  f.reconciler.reconcileBypass("MiddlewareManager");
  EXPECT_EQ(f.reconciler.bypassReconcileAttempts(), 0);
}

TEST(BypassReconcilerTest, TheInitialReconciliationRunsAtOnce) {
  ReconcilerFixture f;
  // The clock is never advanced, so a run at 0 s shows that this path does not use the timer.
  test::waitFor(f.reconciler.runInitialControlPlaneBypass());
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].second, "initial_full_control_plane");
  EXPECT_EQ(f.at(0), 0s);
}

TEST(BypassReconcilerTest, NothingIsScheduledWhileDisconnectedAndResetCancelsThePendingOne) {
  ReconcilerFixture f;
  f.connected = false;
  // The connection is checked when the request is made; a request refused here is not caught up on
  // after connecting.
  f.reconciler.reconcileBypass("MiddlewareManager");
  EXPECT_FALSE(f.reconciler.reconcileScheduled());
  f.connected = true;
  f.reconciler.reconcileBypass("MiddlewareManager");
  f.reconciler.reset();
  // Longer than the 30 s debounce, so a timer that survived the reset would have left a run.
  f.clock.advance(1min);
  EXPECT_TRUE(f.runs.empty());
}

TEST(BypassReconcilerTest, TheFenceHoldsWhileTheSessionAndBaselineStay) {
  ReconcilerFixture f;
  f.reconciler.beginSession({"1.1.1.1"}, {"1.1.1.1"}, {});
  const auto fence = f.reconciler.captureFence("MiddlewareManager");
  EXPECT_FALSE(f.reconciler.isBypassReconcileStale(fence, "start"));
  // Applying a reconciliation's own result keeps the generation.
  f.reconciler.installBaseline({"1.1.1.1", "2.2.2.2"}, {"1.1.1.1"}, {"2.2.2.2"});
  // The generation is still 1, but installBaseline made a new pointer, and that alone makes the
  // fence stale. A reconciliation that goes on after its own install would need a new fence.
  EXPECT_TRUE(f.reconciler.isBypassReconcileStale(fence, "live update"));
}

// Each case changes one side of the session between capture and check, then compares the whole log
// line and whether a new reconciliation is pending.
TEST(BypassReconcilerTest, AStaleStepIsLoggedAndReschedulesOnlyWhileTheSameConnectionRuns) {
  struct Case {
    std::string name;
    std::function<void(ReconcilerFixture&)> change;
    std::string flags;
    bool rescheduled;
  };
  // beginSession moves the generation from 0 to 1, so 1->2 marks a case that raised it again. The
  // teardown case logs every value as current, because the teardown flag makes the fence stale but
  // is not in the line. It still reschedules, since the tunnel runs in the same epoch.
  const std::vector<Case> cases = {
      {"in-place switch baseline", [](auto& f) { f.reconciler.installSwitchedBaseline({"9.9.9.9"}); },
       "running=true, baseline_current=false, session_generation=1->2, connection_epoch_current=true", true},
      {"session ended", [](auto& f) {
         f.connected = false;
         // The reset empties the reconciler's epoch, yet the line says the epoch is current: the
         // fence kept 7 and the connection still reports 7. It is the lost connection that
         // prevents rescheduling.
         f.reconciler.reset();
       },
       "running=false, baseline_current=false, session_generation=1->2, connection_epoch_current=true", false},
      {"teardown", [](auto& f) { f.teardown = true; },
       "running=true, baseline_current=true, session_generation=1->1, connection_epoch_current=true", true},
      {"new connection", [](auto& f) { f.epoch = 8; },
       "running=true, baseline_current=true, session_generation=1->1, connection_epoch_current=false", false},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so generation, epoch and timer start from the same values.
    ReconcilerFixture f;
    test::LogCapture log;
    f.reconciler.beginSession({"1.1.1.1"}, {}, {});
    const auto fence = f.reconciler.captureFence("ApiDomainManager");
    c.change(f);
    EXPECT_TRUE(f.reconciler.isBypassReconcileStale(fence, "control-plane resolve")) << c.name;
    EXPECT_EQ(log.count("[MirdCore] Bypass reconcile (ApiDomainManager): stale result at control-plane resolve; "
                        "ignoring without reconnect (" +
                        c.flags + ")"),
              1u)
        << c.name;
    EXPECT_EQ(f.reconciler.reconcileScheduled(), c.rescheduled) << c.name;
  }
}

TEST(BypassReconcilerTest, LaneSwapHostsAreRecordedOnceAndResetClearsTheSession) {
  ReconcilerFixture f;
  // The spaces around the host check that it is trimmed before it is stored and reported.
  const ServerNode node(" 203.0.113.9 ", "n", 443, "vless", nlohmann::ordered_json::object());
  f.reconciler.markLaneSwapBypassPending(node, "prepare_failed");
  // The same host with another reason: the first reason stays the only one recorded.
  f.reconciler.markLaneSwapBypassPending(node, "unsupported_literal");
  ASSERT_EQ(f.diagnostics.size(), 1u);
  EXPECT_EQ(f.diagnostics[0].first, "lane_swap_bypass_pending");
  EXPECT_EQ(f.diagnostics[0].second, (nlohmann::ordered_json{{"reason", "prepare_failed"}, {"address", "203.0.113.9"}}));

  int removed = 0;
  // The throwing removal stands in the middle, so the count reaches 2 only if the loop goes on
  // after it.
  f.reconciler.setControlPlaneListeners({[&] { ++removed; }, [] { throw std::runtime_error("gone"); }, [&] { ++removed; }});
  f.reconciler.beginSession({"1.1.1.1"}, {"1.1.1.1"}, {"2.2.2.2"});
  f.reconciler.pendingBypassAdditions().insert("3.3.3.3");
  // Leaves a pending timer and a retry count of 1, so the reset has both to clear.
  f.reconciler.scheduleBypassRetry("x");
  const auto generation = f.reconciler.bypassGeneration();
  f.reconciler.reset();
  EXPECT_EQ(removed, 2);  // a failing removal does not stop the others
  EXPECT_GT(f.reconciler.bypassGeneration(), generation);
  EXPECT_FALSE(f.reconciler.bypassList());
  EXPECT_FALSE(f.reconciler.bypassEpoch());
  EXPECT_TRUE(f.reconciler.bypassNodeAddresses().empty());
  EXPECT_TRUE(f.reconciler.bypassControlPlaneEntries().empty());
  EXPECT_TRUE(f.reconciler.pendingBypassAdditions().empty());
  EXPECT_TRUE(f.reconciler.laneSwapBypassPending().empty());
  EXPECT_EQ(f.reconciler.bypassReconcileAttempts(), 0);
  EXPECT_FALSE(f.reconciler.reconcileScheduled());
  f.reconciler.reset();
  EXPECT_EQ(removed, 2);  // removed once only
}

}  // namespace
}  // namespace kq
