// The liveness probe of a running session over the scripted core on a fake clock, with an in-tunnel
// probe and a fresh-egress probe the test answers and the core's egress counters it scripts: the
// node answering ends a recovery, three counted failures of a running engine start the
// unexpected-stop path with one stale record, the breaker and the fresh-egress cross-check decide
// whether an in-tunnel failure counts, traffic vetoes and publication fences hold the count, no
// network resets it, one probe runs at a time and a result about an older session is dropped.
#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/scripted_connectivity.h"
#include "client/foundation/log/diag_breadcrumbs.h"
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

LivenessProbeOutcome freshOutcome(bool ok, bool inconclusive, std::optional<std::string> kind,
                                  std::optional<std::string> stage) {
  return LivenessProbeOutcome{ok, inconclusive, std::move(kind), ok ? std::optional<std::int64_t>(31) : std::nullopt,
                              std::move(stage)};
}
const LivenessProbeOutcome kAlive = freshOutcome(true, false, std::nullopt, std::nullopt);
const LivenessProbeOutcome kDialFailed = freshOutcome(false, false, "transport_failed", "dial");
const LivenessProbeOutcome kUnreachableTarget = freshOutcome(false, true, "target_unreachable", std::nullopt);

// The core's egress counters of the session's main outbound, schema 1.
std::string traffic(const std::string& scope, std::int64_t bytes, std::optional<bool> healthy = std::nullopt,
                    std::optional<std::int64_t> streak = std::nullopt, const std::string& session = "sess-1") {
  json doc{{"schema_version", 1}, {"scope_id", scope}, {"outbound_tag", "p0"}, {"connection_session_id", session},
           {"download_bytes", bytes}};
  if (healthy || streak) {
    doc["breaker"] = json::object();
    if (healthy) doc["breaker"]["healthy"] = *healthy;
    if (streak) doc["breaker"]["consecutive_failures"] = *streak;
  }
  return doc.dump();
}

ServerNode node(const std::string& server) {
  return ServerNode(server, server, 443, "vless", json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}},
                    std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"), std::nullopt, std::nullopt, std::nullopt);
}

QCoro::Task<TunnelProbeOutcome> awaitAnswer(SharedTask<TunnelProbeOutcome> answer) { co_return co_await answer; }

class MirdCoreLivenessTest : public test::MirdCoreFixture {
 protected:
  void SetUp() override {
    wireRouting();  // nodes compare by their outbounds
    connectivity = &links;
  }

  // A running session with a node over the scripted core whose engine runs, and the manager's own
  // probe; its in-tunnel step waits for `answer` unless `scriptedProbe` is false, its fresh-egress
  // step answers `freshAnswer` after running `duringFresh`. `alsoHooks`: the case's own changes.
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
      hooks.freshEgressLivenessProbe = [this](ServerNode probed) -> QCoro::Task<LivenessProbeOutcome> {
        freshProbes.push_back(probed.server());
        if (duringFresh) duringFresh();
        if (freshThrows) throw std::runtime_error("worker gone");
        const LivenessProbeOutcome answer = freshAnswer;  // a copy: the fixture's answer serves every probe
        co_return answer;
      };
      hooks.probeEntryPoolFailback = [this](ServerNode n) -> QCoro::Task<std::optional<EntryAddress>> {
        failbackChecks.push_back(n.server());
        if (failbackThrows) throw std::runtime_error("pool gone");
        const std::optional<EntryAddress> member = failbackMember;
        co_return member;
      };
      hooks.recordLaneDiagnostic = [this](const std::string& code, const json&) { laneDiagnostics.push_back(code); };
      hooks.noteEntryEngagement = [this](const ServerNode&, const ServerNode&) { ++engagements; };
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
    egress(nullptr);
    links.results = {ConnectivityResult::wifi};
    mird.session.isRunning = true;
    mird.session.activeNode = node("198.51.100.7");
    mird.session.connectionSessionId = "sess-1";
    mird.resetProbeState();
    unexpectedStops.clear();
    lines.clear();
    telemetry.clear();
    freshProbes.clear();
    failbackChecks.clear();
    engagements = 0;
    freshAnswer = kDialFailed;
    duringFresh = nullptr;
    freshThrows = false;
  }
  void egress(const char* document) { script<void (*)(const char*)>("fake_script_egress_traffic")(document); }
  void egress(const std::string& document) { egress(document.c_str()); }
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

  test::ScriptedConnectivity links;
  std::vector<std::optional<int>> ports;
  std::deque<Completer<TunnelProbeOutcome>> pending;
  std::vector<std::string> freshProbes;  // the hosts the fresh-egress probe dialled
  LivenessProbeOutcome freshAnswer = kDialFailed;
  std::function<void()> duringFresh;
  bool freshThrows = false;
  std::vector<std::string> failbackChecks;  // the nodes whose pool the failback probe was asked about
  std::optional<EntryAddress> failbackMember;  // the member the pool moves back to
  bool failbackThrows = false;
  std::vector<std::string> laneDiagnostics;
  int engagements = 0;
};

// The reconnect of a recovery leaves recovering set; the status tick's probe hearing the node
// ends it and gives the budget back.
TEST_F(MirdCoreLivenessTest, TheNodeAnsweringRefundsTheRecoveryBudgetAndEndsRecovering) {
  MirdCore& mird = running();
  mird.startSessionMonitors();
  clock.advance(0ms);
  mird.setRecovering(true);
  mird.recovery.recoveryAttempts = 2;
  mird.liveness.counters.failures = 2;

  clock.advance(30s);  // the first healthy tick probes
  ASSERT_EQ(ports, (std::vector<std::optional<int>>{21999}));
  EXPECT_TRUE(mird.liveness.livenessProbeRunning);
  answer(kOk);

  EXPECT_EQ(logged("[MirdCore] Tunnel answered \xE2\x80\x94 refunding recovery budget (was 2/3)"), 1u);
  EXPECT_EQ(mird.recovery.recoveryAttempts, 0);
  EXPECT_EQ(mird.liveness.counters.failures, 0);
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
    LivenessProbeOutcome freshEgress = kDialFailed;  // the cross-check's and the fallback's answer
    std::optional<std::string> breaker = std::nullopt;  // the core's egress counters throughout
  };
  const Case cases[] = {
      {"three failures", {kFailed, kFailed, kFailed}, false, 1, 0},
      {"an answer between them", {kFailed, kFailed, kOk, kFailed, kFailed}, false, 0, 2},
      {"unavailable with an inconclusive fallback counts nothing; an open breaker confirms the failures",
       {kFailed, kUnavailable, kFailed, kUnavailable, kUnavailable}, false, 0, 2, kUnreachableTarget,
       traffic("7", 10, false, 2)},
      {"the engine is gone: the health check's to find", {kFailed, kFailed, kFailed}, true, 0, 0},
  };
  MirdCore& mird = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(mird);
    freshAnswer = c.freshEgress;
    if (c.breaker) egress(*c.breaker);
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
    EXPECT_EQ(mird.liveness.counters.failures, c.failuresAfter);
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
    mird.liveness.counters.failures = 2;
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
  EXPECT_EQ(mird.liveness.counters.failures, 0);
  answer(kFailed);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  EXPECT_EQ(mird.liveness.counters.failures, 1);
}

// The manager's own in-tunnel step: in the test environment it is unavailable at once and counts nothing.
TEST_F(MirdCoreLivenessTest, TheDefaultProbeInTheTestEnvironmentDecidesNothing) {
  ::setenv("PLOMTAR_TEST", "true", 1);
  if (!isTestEnvironment()) GTEST_SKIP() << "the environment was read before this test";
  MirdCore& mird = running(false);
  mird.liveness.counters.failures = 2;
  freshAnswer = kUnreachableTarget;  // the fallback decides nothing either
  mird.runLivenessProbe();
  test::drainEvents();
  EXPECT_EQ(mird.liveness.lastLivenessResult, testEnvironmentProbeOutcome());
  EXPECT_EQ(logged("In-tunnel liveness probe unavailable (unavailable_test_env)"), 1u);
  EXPECT_EQ(mird.liveness.counters.failures, 2);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  EXPECT_EQ(livenessProbes, 0);  // the fixture's counter was replaced by the manager's own probe
}


// An in-tunnel failure is weighed against the core's breaker and a fresh-egress cross-check before
// it counts; the breaker readings before and after the probe are scripted around the wait.
TEST_F(MirdCoreLivenessTest, AnInTunnelFailureCountsOnlyOnBreakerEvidenceOrADefinitiveCrossCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> before, after;
    LivenessProbeOutcome freshEgress;
    int failuresAfter;
    std::string line;
    bool crossChecked = true;
    std::optional<std::int64_t> lastReadingBytes = std::nullopt;  // a reading of scope 7 from the last checkpoint
    bool offlineDuringProbe = false;
  };
  const Case cases[] = {
      {"the breaker streak fell: a new connection got through", traffic("7", 100, true, 3), traffic("7", 100, true, 1),
       kDialFailed, 0,
       "[MirdCore] In-tunnel liveness probe FAILED (failed_timeout) but Core breaker saw a new connection succeed "
       "(closed_1) \xE2\x80\x94 streak reset from 1/3",
       false},
      {"no breaker, the fresh egress is alive", std::nullopt, std::nullopt, kAlive, 1,
       "[MirdCore] In-tunnel liveness probe FAILED (failed_timeout), no breaker evidence and the fresh-egress probe is "
       "alive \xE2\x80\x94 NOT counting toward reconnect (held at 1/3)"},
      {"no breaker, an unreachable target is inconclusive", std::nullopt, std::nullopt, kUnreachableTarget, 1,
       "no breaker evidence and the fresh-egress probe is inconclusive"},
      {"no breaker, the fresh egress failed to dial", std::nullopt, std::nullopt, kDialFailed, 2,
       "[MirdCore] In-tunnel liveness probe FAILED (failed_timeout) (2/3) breaker=unknown/unknown "
       "fresh_egress=transport_failed"},
      {"an open breaker counts though the fresh egress is alive", traffic("7", 100, false, 2), traffic("7", 100, false, 2),
       kAlive, 2, "(2/3) breaker=failing/open_2 fresh_egress=alive"},
      {"old flows carried traffic meanwhile", traffic("7", 50, false, 2), traffic("7", 900, false, 2), kDialFailed, 2,
       "breaker=failing/open_2 fresh_egress=transport_failed (old flows still carried traffic)", true, 50},
      {"the publication changed during the probe", traffic("7", 100), traffic("8", 100), kDialFailed, 1,
       "[MirdCore] In-tunnel liveness probe fenced \xE2\x80\x94 Core publication changed during the probe "
       "(failed_timeout; held at 1/3, fence 1/2)",
       false},
      {"the network went away", std::nullopt, std::nullopt, kDialFailed, 0,
       "[MirdCore] Liveness probe failed while the device has no network \xE2\x80\x94 NOT counting toward reconnect "
       "(reset from 1/3)",
       true, std::nullopt, true},
  };
  MirdCore& mird = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(mird);
    freshAnswer = c.freshEgress;
    mird.liveness.counters.failures = 1;
    if (c.lastReadingBytes)
      mird.liveness.counters.lastSnapshot = EgressScopeSnapshot::parse(json::parse(traffic("7", *c.lastReadingBytes)), "sess-1");
    if (c.before) egress(*c.before);
    mird.runLivenessProbe();
    if (c.after) egress(*c.after);
    if (c.offlineDuringProbe) links.results = {ConnectivityResult::none};
    answer(kFailed);
    EXPECT_EQ(mird.liveness.counters.failures, c.failuresAfter);
    EXPECT_EQ(logged(c.line), 1u);
    EXPECT_EQ(freshProbes.size(), c.crossChecked ? 1u : 0u);
    EXPECT_FALSE(mird.liveness.livenessProbeRunning);
    EXPECT_TRUE(unexpectedStops.empty());
  }
}

TEST_F(MirdCoreLivenessTest, AGoodInTunnelProbeStartsTheFailbackCheckUnlessTrafficFlowed) {
  MirdCore& mird = running();
  mird.liveness.counters.failures = 2;
  mird.liveness.counters.vetoes = 3;
  probeAndAnswer(mird, kOk);
  EXPECT_EQ(logged("[MirdCore] In-tunnel liveness probe recovered after 2 consecutive failure(s) (ok, 12ms)"), 1u);
  EXPECT_EQ(mird.liveness.counters.failures + mird.liveness.counters.vetoes, 0);
  EXPECT_EQ(failbackChecks, std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(engagements, 1);
  EXPECT_TRUE(freshProbes.empty());

  // Traffic since the last checkpoint already shows the entry at work.
  fresh(mird);
  mird.liveness.counters.lastSnapshot = EgressScopeSnapshot::parse(json::parse(traffic("7", 50)), "sess-1");
  egress(traffic("7", 900));
  probeAndAnswer(mird, kOk);
  EXPECT_TRUE(failbackChecks.empty());
  EXPECT_EQ(engagements, 1);
  EXPECT_EQ(mird.liveness.counters.lastSnapshot->downloadBytes, 900);

  // Only the probe's own request moved the counters: nothing else used the entry.
  fresh(mird);
  egress(traffic("7", 900));
  mird.liveness.counters.lastSnapshot = EgressScopeSnapshot::parse(json::parse(traffic("7", 900)), "sess-1");
  mird.runLivenessProbe();
  egress(traffic("7", 1400));
  answer(kOk);
  EXPECT_EQ(failbackChecks, std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(mird.liveness.counters.lastSnapshot->downloadBytes, 1400);
}

// When the in-tunnel probe cannot run, the fresh-egress probe decides: its counters through
// several probes in a row.
TEST_F(MirdCoreLivenessTest, TheFreshEgressFallbackCountsVetoesFencesAndTheStaleStep) {
  MirdCore& mird = running();

  // Three definitive failures: one stale line, one record, one recovery; the count starts again.
  for (int i = 0; i < 3; ++i) probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(logged("[MirdCore] In-tunnel liveness probe unavailable (unavailable_proxy_refused) \xE2\x80\x94 falling "
                   "back to the fresh-egress probe"),
            3u);
  EXPECT_EQ(logged("[MirdCore] Liveness probe FAILED node_unreachable (1/3) node=198.51.100.7:443"), 1u);
  EXPECT_EQ(logged("[MirdCore] Liveness probe FAILED node_unreachable (3/3) node=198.51.100.7:443"), 1u);
  EXPECT_EQ(logged("[MirdCore] Tunnel appears stale (dravi_state=running but node unreachable across 3 probes) "
                   "\xE2\x80\x94 triggering backoff reconnect"),
            1u);
  ASSERT_EQ(unexpectedStops.size(), 1u);
  EXPECT_EQ(unexpectedStops[0].trigger, "liveness_probe_failed");
  EXPECT_EQ(unexpectedStops[0].error, "transport_failed");
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(telemetry[0].kind, "tunnel_stale_liveness_recovery");
  EXPECT_EQ(mird.liveness.counters.failures, 0);
  probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(mird.liveness.counters.failures, 1);

  // Traffic during each probe excuses its failure, ten times; the eleventh counts and says so.
  fresh(mird);
  std::int64_t bytes = 1000;
  egress(traffic("7", bytes));
  duringFresh = [this, &bytes] {
    bytes += 100;
    egress(traffic("7", bytes));
  };
  for (int i = 0; i < 10; ++i) probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(mird.liveness.counters.vetoes, 10);
  EXPECT_EQ(logged("[MirdCore] Liveness probe FAILED node_unreachable but the tunnel carried traffic during the probe "
                   "\xE2\x80\x94 NOT counting toward reconnect (held at 0/3, veto 10/10)"),
            1u);
  EXPECT_EQ(engagements, 10);
  probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(logged("[MirdCore] Liveness probe FAILED node_unreachable (1/3) node=198.51.100.7:443 (traffic veto capped)"), 1u);

  // Traffic between two probes skips the next one before it dials.
  fresh(mird);
  egress(traffic("7", 10));
  probeAndAnswer(mird, kUnavailable);
  egress(traffic("7", 20));
  probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(logged("[MirdCore] Liveness probe skipped \xE2\x80\x94 tunnel carried traffic since the last checkpoint "
                   "(held at 1/3, veto 1/10)"),
            1u);
  EXPECT_EQ(freshProbes.size(), 1u);

  // The core republishing during every probe discards two results in a row; the third is judged.
  fresh(mird);
  int scope = 7;
  egress(traffic(std::to_string(scope), 10));
  duringFresh = [this, &scope] { egress(traffic(std::to_string(++scope), 10)); };
  for (int i = 0; i < 3; ++i) probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(logged("[MirdCore] Liveness probe fenced \xE2\x80\x94 Core publication changed during the probe (held at "
                   "0/3, fence 2/2)"),
            1u);
  EXPECT_EQ(logged("Liveness probe fenced"), 2u);
  EXPECT_EQ(mird.liveness.counters.failures, 1);

  // A probe that throws decides nothing.
  fresh(mird);
  freshThrows = true;
  probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(logged("[MirdCore] Liveness probe threw (treated inconclusive): worker gone"), 1u);
  EXPECT_EQ(logged("[MirdCore] Liveness probe inconclusive (failure_kind=n/a, node reachable)"), 1u);
  EXPECT_EQ(mird.liveness.counters.failures, 0);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
}

TEST_F(MirdCoreLivenessTest, ANodeAnsweringTheFreshEgressProbeRefundsTheBudgetAndStartsTheFailbackCheck) {
  MirdCore& mird = running();
  mird.setRecovering(true);
  mird.recovery.recoveryAttempts = 2;
  mird.liveness.counters.failures = 2;
  freshAnswer = kAlive;
  probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(logged("[MirdCore] Liveness probe recovered after 2 consecutive failure(s) (31ms)"), 1u);
  EXPECT_EQ(logged("[MirdCore] Node answered \xE2\x80\x94 refunding recovery budget (was 2/3)"), 1u);
  EXPECT_EQ(mird.recovery.recoveryAttempts, 0);
  EXPECT_FALSE(mird.recovery.failClosed);
  EXPECT_EQ(failbackChecks, std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(engagements, 1);
}

// No network suppresses probes for one offline period of at most ten minutes.
TEST_F(MirdCoreLivenessTest, WithoutNetworkProbesAreSkippedForTenMinutesAtMost) {
  MirdCore& mird = running();
  mird.liveness.counters.failures = 2;
  links.results = {ConnectivityResult::none};
  mird.runLivenessProbe();
  test::drainEvents();
  EXPECT_EQ(logged("[MirdCore] Liveness probe skipped while the device has no network \xE2\x80\x94 NOT counting toward "
                   "reconnect (reset from 2/3)"),
            1u);
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(mird.liveness.counters.failures, 0);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);

  clock.advance(9min);
  mird.runLivenessProbe();
  test::drainEvents();
  EXPECT_TRUE(ports.empty());

  clock.advance(1min);
  probeAndAnswer(mird, kUnavailable);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(mird.liveness.counters.failures, 1);
}

// After a wake the probe settles 10 s, then waits up to 60 s for the network.
TEST_F(MirdCoreLivenessTest, AfterAWakeTheProbeWaitsForTheNetwork) {
  struct Case {
    const char* name;
    std::chrono::seconds networkBack;
    bool probes;
  };
  const Case cases[] = {{"back after 30 s", 30s, true}, {"away for more than 70 s", 90s, false}};
  MirdCore& mird = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(mird);
    ports.clear();
    mird.liveness.counters.failures = 2;
    links.results = {ConnectivityResult::none};
    mird.liveness.livenessExpediteReason = "system-wake";
    mird.runLivenessProbe();
    test::drainEvents();
    EXPECT_FALSE(mird.liveness.livenessExpediteReason);  // taken by this probe
    for (auto waited = 0s; waited < 80s; waited += 1s) {
      if (waited == c.networkBack) links.results = {ConnectivityResult::wifi};
      EXPECT_EQ(ports.empty(), true) << waited.count();
      clock.advance(1s);
      test::drainEvents();
      if (!ports.empty()) {
        EXPECT_GE(waited + 1s, c.networkBack);
        EXPECT_LE(waited + 1s, c.networkBack + 2s);
        break;
      }
    }
    EXPECT_EQ(!ports.empty(), c.probes);
    if (c.probes) {
      answer(kOk);
      EXPECT_EQ(mird.liveness.counters.failures, 0);
    } else {
      EXPECT_EQ(logged("Liveness probe skipped while the device has no network"), 1u);
      EXPECT_EQ(mird.liveness.counters.failures, 0);
    }
    EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  }
}

// The stale-tunnel record names the probe that counted, in its fields' order.
TEST_F(MirdCoreLivenessTest, TheStaleRecordNamesTheProbeThatCounted) {
  MirdCore& mird = running();
  for (int i = 0; i < 3; ++i) probeAndAnswer(mird, kUnavailable);
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(telemetry[0].message, "node unreachable across 3 consecutive liveness probes (failure_kind=transport_failed)");
  EXPECT_EQ(telemetry[0].details.dump(),
            json({{"trigger", "liveness_probe_failed"},
                  {"platform", "linux"},
                  {"route_mode", "rule"},
                  {"tunnel_mode", "system_proxy"},
                  {"protocol", "vless"},
                  {"probe_failure_kind", "transport_failed"},
                  {"probe_returned_ms", nullptr},
                  {"probe_wake_armed", false},
                  {"consecutive_probe_failures", 3},
                  {"native_tun_active", false},
                  {"recovery_attempt_before", 0},
                  {"liveness_signal", "fallback"},
                  {"tunnel_probe", "unavailable_proxy_refused"},
                  {"breaker", "not_read:unknown"}})
                .dump());
  const auto crumbs = DiagBreadcrumbs::instance().entries();
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back().message, "tunnel_stale_recovery:transport_failed");

  // Counted by the in-tunnel probe, after a wake: its label, the breaker's verdict and the wake.
  fresh(mird);
  egress(traffic("7", 10, false, 4));
  for (int i = 0; i < 3; ++i) {
    if (i == 2) mird.liveness.livenessExpediteReason = "system-wake";
    mird.runLivenessProbe();
    if (i == 2) {
      clock.advance(10s);
      test::drainEvents();
    }
    answer(kFailed);
  }
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(logged("[MirdCore] Tunnel appears stale (new connections through the tunnel failed across 3 probes, breaker "
                   "failing) \xE2\x80\x94 triggering backoff reconnect"),
            1u);
  const json& details = telemetry[0].details;
  EXPECT_EQ(details["probe_wake_armed"], true);
  EXPECT_EQ(details["probe_wake_arm_reason"], "system-wake");
  EXPECT_EQ(details["liveness_signal"], "tunnel");
  EXPECT_EQ(details["tunnel_probe"], "failed_timeout");
  EXPECT_EQ(details["breaker"], "failing:open_4");
  ASSERT_EQ(unexpectedStops.size(), 1u);
  EXPECT_EQ(unexpectedStops[0].error, "failed_timeout");
}

// A good probe's failback check: a plain pool moving back to its preferred member reconnects the
// session through it, unless the manager is busy or the session keeps a lane split pin.
TEST_F(MirdCoreLivenessTest, APlainPoolFailingBackReconnectsUnlessBusy) {
  MirdCore& mird = running();
  std::vector<std::string> connects;
  mird.setConnectAction([&connects](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
    connects.push_back(request.node.server() + (request.recovering ? " (internal)" : ""));
    co_return true;
  });
  failbackMember = EntryAddress{"203.0.113.7", 0, 10, false};
  const ServerNode session = node("198.51.100.7");

  test::waitFor(mird.probeEntryPoolAfterLiveness(session));
  EXPECT_EQ(logged("[MirdCore] entry pool failed back to 203.0.113.7 \xE2\x80\x94 reconnecting"), 1u);
  EXPECT_EQ(connects, std::vector<std::string>{"198.51.100.7 (internal)"});

  test::waitFor(mird.acquireLifecycleLock());
  test::waitFor(mird.probeEntryPoolAfterLiveness(session));
  mird.releaseLifecycleLock();
  EXPECT_EQ(logged("[MirdCore] entry pool failback deferred (connection busy); the next connect will dial 203.0.113.7"), 1u);
  EXPECT_EQ(connects.size(), 1u);

  mird.lanes.laneState.pinned = true;
  test::waitFor(mird.probeEntryPoolAfterLiveness(session));
  mird.lanes.laneState.pinned = false;
  failbackThrows = true;
  test::waitFor(mird.probeEntryPoolAfterLiveness(session));
  EXPECT_EQ(logged("[MirdCore] entry pool probe failed: std::runtime_error"), 1u);
  EXPECT_EQ(connects.size(), 1u);
  EXPECT_EQ(failbackChecks.size(), 4u);

  // A lane swap that ended without a known result defers everything.
  mird.lanes.laneSwapStateUnknown = true;
  test::waitFor(mird.probeEntryPoolAfterLiveness(session));
  EXPECT_EQ(laneDiagnostics, std::vector<std::string>{"lane_swap_deferred_busy"});
  EXPECT_EQ(failbackChecks.size(), 4u);
  mird.lanes.laneSwapStateUnknown = false;
}

}  // namespace
}  // namespace kq
