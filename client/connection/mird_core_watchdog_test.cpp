// The system proxy watchdog of the connection manager: when it observes, what a report changes,
// and its start at a connect and stop at a disconnect.
#include <gtest/gtest.h>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/system_route/system_proxy_watchdog.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using Obs = SystemProxyObservation;

class MirdCoreWatchdogTest : public test::MirdCoreFixture {
 protected:
  // Sets the session state by hand instead of running a connect, and leaves starting the watchdog
  // to each test.
  MirdCore& connected() {
    MirdCore& m = make();
    m.useOwnSystemProxyWatchdog();
    m.session.isRunning = true;
    m.session.activeMode = TunnelMode::systemProxy;
    return m;
  }
  std::size_t observations() const { return std::count(proxy->calls.begin(), proxy->calls.end(), "observe"); }
  // Advancing the fake clock makes the tick due; draining the events then lets the observation
  // coroutine finish before the test checks its effects.
  void period() {
    clock.advance(SystemProxyWatchdog::kInterval);
    test::drainEvents();
  }
  // Counts changes in both directions, because entering and leaving the degraded state log the
  // same ending.
  std::size_t degradedLines() const { return logged("; Core and existing connections retained"); }
};

TEST_F(MirdCoreWatchdogTest, TheSecondDeviationMarksTheSessionDegradedAndLogsOnce) {
  MirdCore& m = connected();
  m.startSystemProxyWatchdog();
  struct Step {
    Obs observed;
    bool degraded;
    std::size_t lines;
  };
  // The healthy second step breaks the first run of deviations, so the third step counts as a
  // first one again and only the fourth marks the session. The unknown step keeps it degraded
  // without a new line, and one healthy observation is enough to clear it, which brings the count
  // to 2.
  const std::vector<Step> steps{
      {Obs::mismatch, false, 0}, {Obs::healthy, false, 0},  // a single deviation is not shown
      {Obs::mismatch, false, 0}, {Obs::mismatch, true, 1},  {Obs::mismatch, true, 1},
      {Obs::unknown, true, 1},   {Obs::healthy, false, 2},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    proxy->observation = steps[i].observed;
    period();
    EXPECT_EQ(m.session.systemProxyDegraded, steps[i].degraded);
    EXPECT_EQ(degradedLines(), steps[i].lines);
  }
  EXPECT_EQ(logged("[MirdCore] system proxy observation=mismatch; Core and existing connections retained"), 1u);
  EXPECT_EQ(logged("[MirdCore] system proxy observation=healthy; Core and existing connections retained"), 1u);
  EXPECT_FALSE(m.session.systemProxyDegradedReason);

  // The healthy step ended the earlier run, so two more periods are needed. Unknown counts as a
  // deviation just as mismatch does.
  proxy->observation = Obs::unknown;
  period();
  period();
  EXPECT_EQ(m.session.systemProxyDegradedReason, "system proxy observation=unknown");
}

TEST_F(MirdCoreWatchdogTest, ObservesOnlyAConnectedSystemProxySessionAtRest) {
  struct Case {
    std::string name;
    std::function<void(MirdCore&)> arrange;
    std::function<void(MirdCore&)> undo;
  };
  // Each case closes one condition of isSystemProxyWatchdogActive() and its undo opens it again,
  // so the cases can share one core.
  const std::vector<Case> cases{
      {"not connected", [](MirdCore& m) { m.session.isRunning = false; }, [](MirdCore& m) { m.session.isRunning = true; }},
      {"lifecycle operation", [](MirdCore& m) { test::waitFor(m.acquireLifecycleLock()); },
       [](MirdCore& m) { m.releaseLifecycleLock(); }},
      {"crash recovery", [](MirdCore& m) { m.recovery.crashRecoveryActive = true; },
       [](MirdCore& m) { m.recovery.crashRecoveryActive = false; }},
      {"system route change queued",
       [this](MirdCore& m) {
         // The hanging apply keeps the route change in the operation queue. The drain lets the
         // detached task get that far before the period elapses.
         proxy->hangApply.emplace();
         spawnDetached(m.setSystemRoute(true), "apply");
         test::drainEvents();
       },
       [this](MirdCore&) {
         // Completing the apply and draining empties the queue again, otherwise the next period
         // would still be skipped.
         proxy->hangApply->complete();
         test::drainEvents();
       }},
  };
  MirdCore& m = connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the recorded calls makes the counts below, 0 and then 1, belong to this case alone.
    proxy->calls.clear();
    m.startSystemProxyWatchdog();
    c.arrange(m);
    period();
    EXPECT_EQ(observations(), 0u);
    c.undo(m);
    // There is no new start here: the observation shows that a skipped tick leaves the watchdog
    // running.
    period();
    EXPECT_EQ(observations(), 1u);
  }
  m.stopSystemProxyWatchdog();
}

TEST_F(MirdCoreWatchdogTest, RunsOnlyInSystemProxyMode) {
  MirdCore& m = connected();
  m.session.activeMode = TunnelMode::tun;
  m.startSystemProxyWatchdog();
  EXPECT_EQ(m.systemProxyWatchdog(), nullptr) << "not created outside system-proxy mode";
  m.session.activeMode = TunnelMode::systemProxy;
  m.startSystemProxyWatchdog();
  ASSERT_NE(m.systemProxyWatchdog(), nullptr);
  m.session.activeMode = TunnelMode::tun;
  m.startSystemProxyWatchdog();  // a start in another mode stops it
  EXPECT_FALSE(m.systemProxyWatchdog()->running());
  // The mode goes back to system proxy so that the observation gate would be open. Zero
  // observations then prove that the start in TUN mode stopped the ticks, not that the gate held
  // them back.
  m.session.activeMode = TunnelMode::systemProxy;
  period();
  EXPECT_EQ(observations(), 0u);
}

TEST_F(MirdCoreWatchdogTest, AConnectStartsItAndTheMonitorResetStopsIt) {
  auto parts = std::make_shared<ConnectStageParts>();
  ConnectSettingsSnapshot settings;
  // Free loopback ports keep the connect from colliding with listeners already on this machine.
  settings.socksPort = zuv::testing::freeLoopbackPort();
  settings.httpPort = zuv::testing::freeLoopbackPort();
  parts->settings = [settings] { return settings; };
  // The stubbed config and the health check that always succeeds let the connect stages complete
  // without a real proxy behind them.
  parts->buildProxyConfig = [](ProxyConfigInputs) -> QCoro::Task<std::string> { co_return std::string("{}"); };
  parts->healthCheckPorts = [](std::vector<int>, std::vector<int>) -> QCoro::Task<bool> { co_return true; };
  // Set before make(), so that the core is built with these stage parts;
  // useOwnSystemProxyWatchdog() later fills their empty start slot.
  moreHooks = [parts](MirdCoreHooks& hooks) { hooks.connectStages = parts; };
  MirdCore& m = make();
  test::TempDir staleDir;
  m.setStaleConfigDir(staleDir.path());
  m.useOwnSystemProxyWatchdog();

  const ServerNode node("127.0.0.1", "n1", 443, "vmess", json::object(), "5d9a1c2e-3b4f-4e6a-8c7d-2f1e0a9b8c7d", "0");
  MirdCore::ConnectRequest request{node, false, std::string("intent-1"), RouteMode::rule, "plomtar-1", false, 0};
  ASSERT_TRUE(test::waitFor(m.runConnectStages(std::move(request))));
  ASSERT_NE(m.systemProxyWatchdog(), nullptr);
  EXPECT_TRUE(m.systemProxyWatchdog()->running());

  proxy->observation = Obs::mismatch;
  period();
  period();
  EXPECT_TRUE(m.session.systemProxyDegraded) << "another program took the proxy: the second tick reports it";
  EXPECT_EQ(m.session.systemProxyDegradedReason, "system proxy observation=mismatch");

  // The reset must both end the run and raise the generation, so the value is taken beforehand for
  // comparison.
  const auto generation = m.systemProxyWatchdog()->generation();
  m.resetStatusMonitors();
  EXPECT_FALSE(m.systemProxyWatchdog()->running());
  EXPECT_GT(m.systemProxyWatchdog()->generation(), generation);
  // The two observations above are already counted, so the check is that the number stays the
  // same, not that it is zero.
  const std::size_t seen = observations();
  period();
  EXPECT_EQ(observations(), seen);
  // staleDir and the fixture are destroyed when the test returns, so the log pass and the workers
  // must have finished by then.
  test::waitUntil([&m] { return !m.logBridgePassInFlight() && workersInFlight() == 0; });
}

}  // namespace
}  // namespace kq
