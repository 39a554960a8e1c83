// The liveness probe of a running session over the scripted core on a fake clock, with an in-tunnel
// probe the test answers: the node answering ends a recovery, three counted failures of a running
// engine start the unexpected-stop path, an unavailable probe counts nothing, one probe runs at a
// time and a result about an older session is dropped.
#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/routing/routing_wiring.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

TunnelProbeOutcome outcome(TunnelProbeResult result, const std::string& detail = "") {
  TunnelProbeOutcome made;
  made.result = result;
  made.detail = detail;
  made.elapsedMs = 12;
  return made;
}
const TunnelProbeOutcome kOk = outcome(TunnelProbeResult::ok, "status_204");
const TunnelProbeOutcome kFailed = outcome(TunnelProbeResult::failed, "timeout");
const TunnelProbeOutcome kUnavailable = outcome(TunnelProbeResult::unavailable, "proxy_refused");

ServerNode node(const std::string& server) {
  return ServerNode(server, server, 443, "vless", json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}},
                    std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"), std::nullopt, std::nullopt, std::nullopt);
}

QCoro::Task<TunnelProbeOutcome> awaitAnswer(SharedTask<TunnelProbeOutcome> answer) { co_return co_await answer; }

class MirdCoreLivenessTest : public test::MirdCoreFixture {
 protected:
  void SetUp() override { wireRouting(); }  // nodes compare by their outbounds

  // A running session with a node over the scripted core whose engine runs, and the manager's own
  // probe; its in-tunnel step waits for `answer` unless `scriptedProbe` is false. `alsoHooks`: the
  // case's own changes to the hooks.
  MirdCore& running(bool scriptedProbe = true, std::function<void(MirdCoreHooks&)> alsoHooks = {}) {
    moreHooks = [this, scriptedProbe, alsoHooks](MirdCoreHooks& hooks) {
      hooks.runLivenessProbe = nullptr;
      if (scriptedProbe) {
        hooks.inTunnelLivenessProbe = [this](std::optional<int> port) {
          ports.push_back(port);
          pending.emplace_back();
          return awaitAnswer(pending.back().future());
        };
      }
      if (alsoHooks) alsoHooks(hooks);
    };
    MirdCore& mird = make();
    mird.useOwnLivenessProbe();
    mird.session.httpPort = 21999;
    fresh(mird);
    return mird;
  }
  // The session back to running with its node and a new probe state, for the next case.
  void fresh(MirdCore& mird) {
    engine(1);
    mird.session.isRunning = true;
    mird.session.activeNode = node("198.51.100.7");
    mird.resetProbeState();
    unexpectedStops.clear();
    lines.clear();
  }
  // Answers the oldest probe still waiting.
  void answer(const TunnelProbeOutcome& result) {
    ASSERT_FALSE(pending.empty());
    Completer<TunnelProbeOutcome> next = std::move(pending.front());
    pending.pop_front();
    next.complete(result);
    test::drainEvents();
  }
  void probeAndAnswer(MirdCore& mird, const TunnelProbeOutcome& result) {
    mird.runLivenessProbe();
    answer(result);
  }
  void TearDown() override {
    while (!pending.empty()) answer(kUnavailable);
    MirdCoreFixture::TearDown();
  }

  std::vector<std::optional<int>> ports;
  std::deque<Completer<TunnelProbeOutcome>> pending;
};

// The reconnect of a recovery leaves recovering set; the status tick's probe hearing the node
// ends it and gives the budget back.
TEST_F(MirdCoreLivenessTest, TheNodeAnsweringRefundsTheRecoveryBudgetAndEndsRecovering) {
  MirdCore& mird = running();
  mird.startSessionMonitors();
  clock.advance(0ms);
  mird.setRecovering(true);
  mird.recovery.recoveryAttempts = 2;
  mird.liveness.livenessFailures = 2;

  clock.advance(30s);  // the first healthy tick probes
  ASSERT_EQ(ports, (std::vector<std::optional<int>>{21999}));
  EXPECT_TRUE(mird.liveness.livenessProbeRunning);
  answer(kOk);

  EXPECT_EQ(logged("[MirdCore] Node answered \xE2\x80\x94 refunding recovery budget (was 2/3)"), 1u);
  EXPECT_EQ(mird.recovery.recoveryAttempts, 0);
  EXPECT_EQ(mird.liveness.livenessFailures, 0);
  EXPECT_FALSE(mird.recovery.failClosed);
  EXPECT_FALSE(mird.failClosedNotifier.value());
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  EXPECT_EQ(mird.liveness.lastLivenessResult, kOk);

  // With nothing to refund, the next answer logs nothing.
  clock.advance(30s);
  answer(kOk);
  EXPECT_EQ(logged("refunding recovery budget"), 1u);
  EXPECT_TRUE(unexpectedStops.empty());
}

TEST_F(MirdCoreLivenessTest, OnlyCountedFailuresOfARunningEngineStartTheUnexpectedStopPath) {
  struct Case {
    const char* name;
    std::vector<TunnelProbeOutcome> answers;
    bool engineStopsBeforeLast;
    std::size_t stops;
    int failuresAfter;
  };
  const Case cases[] = {
      {"three failures", {kFailed, kFailed, kFailed}, false, 1, 0},
      {"an answer between them", {kFailed, kFailed, kOk, kFailed, kFailed}, false, 0, 2},
      {"unavailable counts nothing", {kFailed, kUnavailable, kFailed, kUnavailable, kUnavailable}, false, 0, 2},
      {"the engine is gone: the health check's to find", {kFailed, kFailed, kFailed}, true, 0, 0},
  };
  MirdCore& mird = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(mird);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (c.engineStopsBeforeLast && i + 1 == c.answers.size()) engine(0);
      probeAndAnswer(mird, c.answers[i]);
    }
    ASSERT_EQ(unexpectedStops.size(), c.stops);
    if (c.stops) {
      EXPECT_EQ(unexpectedStops[0].trigger, "liveness_probe_failed");
      EXPECT_EQ(unexpectedStops[0].error, "failed_timeout");
      EXPECT_EQ(logged("[MirdCore] Tunnel appears stale"), 1u);
    }
    EXPECT_EQ(mird.liveness.livenessFailures, c.failuresAfter);
    EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  }
}

// Without the recording hook the failure reaches the manager's own recovery, with the probe's detail,
// and records no crash: the engine did not stop.
TEST_F(MirdCoreLivenessTest, ThreeFailuresStartTheBuiltInRecoveryWithTheProbeDetail) {
  std::vector<json> poolReports;
  MirdCore& mird = running(true, [&poolReports](MirdCoreHooks& hooks) {
    hooks.detectUnexpectedStop = nullptr;
    hooks.killSwitchSetting = [] { return false; };
    hooks.crashReportSetting = [] { return false; };
    hooks.reportRecoveryToEntryPool = [&poolReports](const json& detail, const std::string&, const std::string& trigger,
                                                     const std::optional<ServerNode>&, const std::string&,
                                                     const ServerNode&) {
      poolReports.push_back(detail);
      EXPECT_EQ(trigger, "liveness_probe_failed");
    };
  });
  for (int i = 0; i < 3; ++i) probeAndAnswer(mird, kFailed);

  EXPECT_EQ(logged("[MirdCore] Core crashed, recovery attempt 1/3"), 1u);
  EXPECT_TRUE(mird.recovery.crashRecoveryActive);
  EXPECT_TRUE(mird.recovery.failClosed);
  ASSERT_EQ(poolReports.size(), 1u);
  EXPECT_EQ(poolReports[0]["tunnel_probe"], "failed_timeout");
  EXPECT_EQ(poolReports[0]["elapsed_ms"], 12);
  EXPECT_TRUE(crashes.kinds().empty());

  // A user disconnect ends the series at its next step.
  ++mird.recovery.userDisconnectGeneration;
  clock.advance(2s);
  test::drainEvents();
  EXPECT_FALSE(mird.recovery.crashRecoveryActive);
}

TEST_F(MirdCoreLivenessTest, OneProbeAtATimeAndNoneOutsideAQuietRunningSession) {
  MirdCore& mird = running();
  mird.runLivenessProbe();
  mird.runLivenessProbe();
  EXPECT_EQ(ports.size(), 1u);
  answer(kOk);
  mird.runLivenessProbe();
  EXPECT_EQ(ports.size(), 2u);
  answer(kOk);

  struct Case {
    const char* name;
    std::function<void(MirdCore&)> set;
    std::function<void(MirdCore&)> undo;
  };
  const Case cases[] = {
      {"not running", [](MirdCore& m) { m.session.isRunning = false; }, [](MirdCore& m) { m.session.isRunning = true; }},
      {"no node", [](MirdCore& m) { m.session.activeNode.reset(); }, {}},
      {"crash recovery", [](MirdCore& m) { m.recovery.crashRecoveryActive = true; },
       [](MirdCore& m) { m.recovery.crashRecoveryActive = false; }},
      {"lifecycle lock", [](MirdCore& m) { test::waitFor(m.acquireLifecycleLock()); },
       [](MirdCore& m) { m.releaseLifecycleLock(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerNode node = *mird.session.activeNode;
    c.set(mird);
    mird.runLivenessProbe();
    EXPECT_EQ(ports.size(), 2u);
    if (c.undo) c.undo(mird);
    mird.session.activeNode = node;
  }
}

// A new connect resets the probe state while a probe is out: its answer is about the old session.
TEST_F(MirdCoreLivenessTest, AnAnswerAboutAnOlderSessionIsDropped) {
  struct Case {
    const char* name;
    std::function<void(MirdCore&)> change;
  };
  const Case cases[] = {
      {"probe state reset", [](MirdCore& m) { m.resetProbeState(); }},
      {"session ended", [](MirdCore& m) { m.session.isRunning = false; }},
      {"another node", [](MirdCore& m) { m.session.activeNode = node("198.51.100.8"); }},
  };
  MirdCore& mird = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(mird);
    mird.setRecovering(true);
    mird.recovery.recoveryAttempts = 1;
    mird.liveness.livenessFailures = 2;
    mird.runLivenessProbe();
    c.change(mird);
    answer(kOk);
    EXPECT_TRUE(mird.recovery.failClosed);
    EXPECT_EQ(mird.recovery.recoveryAttempts, 1);
    EXPECT_EQ(logged("refunding"), 0u);
    EXPECT_FALSE(mird.liveness.lastLivenessResult);
  }

  // The newer probe keeps its in-flight flag when the older one's answer arrives.
  fresh(mird);
  mird.setRecovering(false);
  mird.runLivenessProbe();
  mird.resetProbeState();
  mird.runLivenessProbe();
  ASSERT_EQ(pending.size(), 2u);
  answer(kFailed);
  EXPECT_TRUE(mird.liveness.livenessProbeRunning);
  EXPECT_EQ(mird.liveness.livenessFailures, 0);
  answer(kFailed);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  EXPECT_EQ(mird.liveness.livenessFailures, 1);
}

// The manager's own in-tunnel step: in the test environment it is unavailable at once and counts nothing.
TEST_F(MirdCoreLivenessTest, TheDefaultProbeInTheTestEnvironmentDecidesNothing) {
  ::setenv("PLOMTAR_TEST", "true", 1);
  if (!isTestEnvironment()) GTEST_SKIP() << "the environment was read before this test";
  MirdCore& mird = running(false);
  mird.liveness.livenessFailures = 2;
  mird.runLivenessProbe();
  test::drainEvents();
  EXPECT_EQ(mird.liveness.lastLivenessResult, testEnvironmentProbeOutcome());
  EXPECT_EQ(mird.liveness.livenessFailures, 2);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  EXPECT_EQ(livenessProbes, 0);  // the fixture's counter was replaced by the manager's own probe
}

}  // namespace
}  // namespace kq
