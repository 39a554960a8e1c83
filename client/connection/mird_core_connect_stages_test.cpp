// The connect's stage sequence over the scripted core: its failure exits, the lifecycle states
// the preparation accepts, the tunnel modes with the TUN-to-system-proxy fallback, and the
// refusal of TUN on a platform without it.
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/core_failure.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/system_route/tun_preflight.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using test::MirdCoreFixture;

// The default server is an IPv4 literal, so the TUN tests can use a plain `node()`: a host name or
// an IPv6 literal would be refused before the engine starts.
ServerNode node(const std::string& server = "127.0.0.1", const std::string& name = "n1") {
  return ServerNode(server, name, 443, "vmess", json::object(), "5d9a1c2e-3b4f-4e6a-8c7d-2f1e0a9b8c7d", "0");
}

// A proxy error the system proxy step raises, for the degraded success.
class FailingApplyOps : public test::RecordingProxyOps {
 public:
  // Enabling throws but releasing does not, so a later teardown can still undo the route. The call
  // is recorded before the throw. The line break inside the message is deliberate: the degraded
  // success test expects the reason on one line.
  QCoro::Task<void> setPlatformRoute(bool enable, LocalProxyListeners, ApplyCancellation) override {
    calls.push_back(enable ? "apply" : "release");
    if (enable) throw SystemProxyException("No desktop proxy backend\n(gsettings) available");
    co_return;
  }
};

// Connects run the real stage sequence while `parts` supplies what surrounds it: settings, config
// builder, health check and native TUN. The lambdas capture `this` and read the fields when they
// are called, so a test may change `healthy`, `tunReady` or `settings` after start() and the next
// connect sees it.
class ConnectStagesTest : public MirdCoreFixture {
 protected:
  // The order matters: the ports and `parts` are filled first, then `moreHooks` is set, and make()
  // comes last because it builds the manager with those hooks. A test that needs further hooks on
  // `parts` sets them after this call, or they may be overwritten here.
  MirdCore& start(const std::string& variant = "scripted") {
    // Both ports are picked again on each start(), so tests compare with `settings` afterwards and
    // hold no port numbers of their own. The other settings keep what the test gave them.
    settings.socksPort = zuv::testing::freeLoopbackPort();
    settings.httpPort = zuv::testing::freeLoopbackPort();
    parts->settings = [this] { return settings; };
    parts->tunAvailable = [this] { return tunAvailable; };
    parts->buildProxyConfig = [this](ProxyConfigInputs inputs) -> QCoro::Task<std::string> {
      // Counted before the error can be thrown, so `builds == 0` proves that the config stage was
      // not reached at all.
      ++builds;
      if (buildError) std::rethrow_exception(buildError);
      lastInputs.emplace(std::move(inputs));
      co_return std::string("{}");
    };
    // The first list of ports is ignored. The required ones are kept, because they show which
    // listeners the connect insists on, such as HTTP alone when SOCKS is off.
    parts->healthCheckPorts = [this](std::vector<int>, std::vector<int> required) -> QCoro::Task<bool> {
      checkedPorts = required;
      co_return healthy;
    };
    parts->startNativeTun = [this](NativeTunStartRequest request) -> QCoro::Task<bool> {
      tunStarts.push_back(request.node.server());
      // A refused native TUN leaves its reason in the session, as the connect is expected to
      // report that text when it cannot fall back.
      if (!tunReady) {
        mird->session.lastErrorMessage = "native TUN refused";
      }
      co_return tunReady;
    };
    parts->markStage = [this](const std::string& stage) { stages.push_back(stage); };
    // The manager shares this very object, so assigning a member through `parts->` after start()
    // still reaches it. Pointing `parts` at a new object does not, until the next start().
    moreHooks = [this](MirdCoreHooks& hooks) { hooks.connectStages = parts; };
    mird = &make(variant);
    mird->setStaleConfigDir(staleDir.path());
    mird->setConnectFailures(&failures);
    return *mird;
  }

  // The bridge's last pass of a stopped session runs on after the stop.
  void bridgeSettled() {
    // Does nothing before the first start(), when `mird` is still null. Tests that start several
    // managers call it between rounds, so that no pass or worker of the last one runs into the
    // next.
    if (mird) test::waitUntil([this] { return !mird->logBridgePassInFlight() && workersInFlight() == 0; });
  }
  // The captured log goes to stderr for a failed test only. `mird` is read again after the base
  // teardown, so that teardown has to leave the manager alive.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : lines) std::cerr << line << "\n";
    }
    MirdCoreFixture::TearDown();
    bridgeSettled();
  }
  // "scripted_nolifecycle" where a second start follows a stop: the scripted core's stop does not
  // settle its lifecycle state, a core without that call is judged by its engine state alone.
  MirdCore::ConnectRequest request(ServerNode n = node(), RouteMode mode = RouteMode::rule) {
    // The fields are positional, so a change to their order in ConnectRequest has to be followed
    // here. "intent-1" is the connection session id the success test finds again in the session.
    return MirdCore::ConnectRequest{std::move(n), false, std::string("intent-1"), mode, "plomtar-1", false, 0};
  }
  // Calls the stages directly and not through connectWithPolicy, so a test sees their own yes or
  // no. The fallback test takes the longer way because it checks the notice.
  bool connect(MirdCore::ConnectRequest r) { return test::waitFor(mird->runConnectStages(std::move(r))); }
  // The counter lives in the scripted core. The failure table expects zero again after rows that
  // did start the engine, so it has to begin afresh with each start().
  int beginCalls() { return script<int (*)()>("fake_script_begin_calls")(); }

  std::shared_ptr<ConnectStageParts> parts = std::make_shared<ConnectStageParts>();
  test::TempDir staleDir;
  ConnectSettingsSnapshot settings;
  LastConnectFailure failures{clock};
  // Null until start(), and not owned here: it points at the manager that make() returned last.
  MirdCore* mird = nullptr;
  bool tunAvailable = true;
  bool healthy = true;
  bool tunReady = true;
  // While set, the config builder rethrows it. It outlives a start(), so a test with several
  // rounds has to clear it.
  std::exception_ptr buildError;
  int builds = 0;
  // Empty until a config build succeeds; a later build replaces the inputs of the earlier one.
  std::optional<ProxyConfigInputs> lastInputs;
  std::vector<int> checkedPorts;
  std::vector<std::string> tunStarts;
  std::vector<std::string> stages;
};

// Every failure exit: its text, whether the engine was started, and that the manager stays idle.
TEST_F(ConnectStagesTest, FailureExitsLeaveTheirTextAndNoRunningSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    TunnelMode mode;
    ServerNode node;
    // An empty text asks merely that some message is there, for rows whose wording is not pinned
    // down in this table.
    std::string text;  // exact, or the beginning when `prefix`
    bool prefix;
    // Separates the exits before the engine's begin call from those after it: a bad lifecycle
    // state or a refused config stops earlier, a kill switch or a failed health check later.
    bool started;
  };
  const std::vector<Case> cases = {
      {"invalid lifecycle", [this] { lifecycle(5); }, TunnelMode::systemProxy, node(),
       MirdCore::kInvalidLifecycleState, false, false},
      {"engine running while idle", [this] { engine(1); }, TunnelMode::systemProxy, node(),
       "The previous tunnel runtime could not be confirmed stopped. Please wait and retry.", false, false},
      {"TUN node not an address", [] {}, TunnelMode::tun, node("node.example.test", "Tokyo"),
       "Cannot start TUN: failed to resolve node \"Tokyo\" to an IP address. Try another node or check DNS.", false,
       false},
      {"TUN node without IPv4", [] {}, TunnelMode::tun, node("2001:db8::1", "Tokyo"),
       "Cannot start Windows TUN: node \"Tokyo\" has no IPv4 address for a bypass route.", false, false},
      {"start code 7", [this] { script<void (*)(int)>("fake_script_begin_code")(7); },
       TunnelMode::systemProxy, node(), "", false, true},
      {"remote kill switch",
       [this] {
         // The bundle is reported as not restored and the kill switch as engaged. The expected
         // text is that of the kill switch, so the switch has to be answered before the missing
         // restore. The administrator's message is appended after the fixed text.
         parts->recoverPolicyBundle = []() -> QCoro::Task<PolicyBundleRecovery> {
           co_return PolicyBundleRecovery{false, true, std::string("服务已被管理员暂停")};
         };
       },
       TunnelMode::systemProxy, node(), "已被远程停用：服务已被管理员暂停", false, true},
      // A recovery that fails leaves the answer to the switch the runtime holds.
      {"recovery failed with a held kill switch",
       [this] {
         parts->recoverPolicyBundle = []() -> QCoro::Task<PolicyBundleRecovery> {
           throw StateError("journal unreadable");
           // Not reached, but the keyword makes the lambda a coroutine. Without it the error would
           // leave the call itself instead of arriving when the task is awaited.
           co_return PolicyBundleRecovery{};
         };
         // No message comes with a held switch, so the expected text is the bare form without a
         // colon.
         parts->bundleKillSwitchHeld = [] { return true; };
       },
       TunnelMode::systemProxy, node(), "已被远程停用", false, true},
      {"bundle not restored",
       [this] {
         // Neither restored nor switched off: with no kill switch to answer, the connect has to
         // fail on the missing restore.
         parts->recoverPolicyBundle = []() -> QCoro::Task<PolicyBundleRecovery> { co_return PolicyBundleRecovery{false, false, std::nullopt}; };
       },
       TunnelMode::systemProxy, node(), "Bundle runtime state could not be restored before connection", false, true},
      {"health check failed", [this] { healthy = false; }, TunnelMode::proxyOnly, node(),
       "Core health check failed or startup timed out", true, true},
      {"chain entry refused",
       [this] {
         // The expected text is the error's code, a colon and its message. The config is built
         // before the engine starts, which is why this row and the two after it expect no begin
         // call.
         buildError = std::make_exception_ptr(
             ChainProxyError("chain_entry_protocol_unsupported", "The selected airport node cannot be used as a TCP chain entry."));
       },
       TunnelMode::systemProxy, node(),
       "chain_entry_protocol_unsupported: The selected airport node cannot be used as a TCP chain entry.", false, false},
      {"routing regex refused",
       [this] {
         buildError = std::make_exception_ptr(RoutingRegexCapabilityException(
             std::string(RoutingRegexCapabilityException::kUnsupported), 3, "regex_v1", "final_guard"));
       },
       TunnelMode::systemProxy, node(), "", false, false},
      {"other error", [this] { buildError = std::make_exception_ptr(std::runtime_error("disk on fire")); },
       TunnelMode::systemProxy, node(), "Connection failed: ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridgeSettled();
    // Fresh parts drop the hooks an earlier row assigned; a leftover kill switch recovery would
    // otherwise answer for the rows that follow.
    parts = std::make_shared<ConnectStageParts>();
    buildError = nullptr;
    healthy = true;
    storedMode = c.mode;
    lines.clear();
    start();
    // Has to follow start(): the row changes the parts that start() has just filled, or the state
    // of the core that make() has just set up.
    c.arrange();
    const bool connected = connect(request(c.node));
    ASSERT_FALSE(connected);
    // Fatal on purpose, because the next line dereferences the optional.
    ASSERT_TRUE(mird->session.lastErrorMessage);
    const std::string& text = *mird->session.lastErrorMessage;
    EXPECT_FALSE(text.empty());
    if (!c.text.empty()) {
      if (c.prefix) {
        // Searching backwards from position 0 can match at the very beginning alone, so this is a
        // "starts with" check: "Connection failed: " matches whatever detail follows it.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
    EXPECT_EQ(beginCalls() > 0, c.started);
    EXPECT_FALSE(mird->session.isRunning);
    // A stop may still be under way when the connect answers, so the engine state is read after
    // things have settled. It has to be 0 even in the row that began with the engine at 1.
    settled();
    EXPECT_EQ(script<int (*)()>("dravi_state")(), 0) << "the engine was left running";
  }
}

TEST_F(ConnectStagesTest, AStartCodeWithoutBetterClassificationNamesTheCode) {
  start();
  // The begin call itself answers 7. Nothing more specific is known about that code, so the text
  // falls back to naming it, and unlike a kill switch it leaves one crash report.
  script<void (*)(int)>("fake_script_begin_code")(7);
  EXPECT_FALSE(connect(request()));
  ASSERT_TRUE(mird->session.lastErrorMessage);
  EXPECT_EQ(mird->session.lastErrorMessage->rfind("Mird core start failed (code: 7)", 0), 0u) << *mird->session.lastErrorMessage;
  EXPECT_EQ(logged("[MirdCore] Mird core start() returned 7"), 1u);
  ASSERT_EQ(crashes.reports.size(), 1u);
}

TEST_F(ConnectStagesTest, KillSwitchStopsTheCoreWithoutACrashRecord) {
  start();
  // Restored and switched off with no message: the text is the bare form, and the switch wins
  // although the restore succeeded.
  parts->recoverPolicyBundle = []() -> QCoro::Task<PolicyBundleRecovery> { co_return PolicyBundleRecovery{true, true, std::nullopt}; };
  EXPECT_FALSE(connect(request()));
  EXPECT_EQ(mird->session.lastErrorMessage, "已被远程停用");
  // The connect policy reads this flag to keep such a refusal from being counted against the entry
  // node.
  EXPECT_TRUE(mird->session.killSwitchEngagedAtConnect);
  // The recovery is asked after the engine was started, so refusing the connect also means
  // stopping the core.
  EXPECT_GE(endCalls(), 1);
  EXPECT_TRUE(crashes.reports.empty());
}

// A start that hangs past 30 s (virtual) is abandoned: the core is stopped and the text says so.
TEST_F(ConnectStagesTest, AStartPastThirtySecondsTimesOut) {
  start();
  // Keeps the begin call from returning until it is set back to 0.
  script<void (*)(int)>("fake_script_hold_begin")(1);
  auto connecting = mird->runConnectStages(request());
  // The clock may move only once the begin call is really inside the core; moved earlier, the 31
  // seconds could pass before the 30 second limit starts to count.
  ASSERT_TRUE(test::waitUntil([this] { return beginCalls() == 1; }));
  clock.advance(std::chrono::seconds(31));
  // Lets the stuck worker return. The limit has already passed in virtual time, so the late answer
  // must not turn the connect into a success.
  script<void (*)(int)>("fake_script_hold_begin")(0);
  EXPECT_FALSE(test::waitFor(std::move(connecting)));
  EXPECT_EQ(mird->session.lastErrorMessage,
            "Connection timed out after 30s. The selected node may be unreachable — try another node.");
  EXPECT_EQ(logged("dravi_begin timed out after 30s"), 1u);
  settled();
  // At least one, as the abandoned start may be stopped more than once on its way out.
  EXPECT_GE(endCalls(), 1);
}

// The preparation's answer per native lifecycle state and manager state.
TEST_F(ConnectStagesTest, PrepareConnectAcceptsOnlySettledLifecycleStates) {
  struct Case {
    int state;
    bool running;
    bool answer;
    bool cleanupStarted;
    // The message expected after the call; nullopt means that none may be set.
    std::optional<std::string> text;
  };
  // While the manager is idle, state 0 is accepted, 1 to 3 are refused but start a cleanup, and 4
  // and 5 are refused without one. With a session running, state 2 is accepted as it stands,
  // whereas 0 contradicts the manager, so a cleanup comes first and the connect may then go on.
  const std::vector<Case> cases = {
      {0, false, true, false, std::nullopt},
      {1, false, false, true, MirdCore::kPriorSessionShuttingDown},
      {2, false, false, true, MirdCore::kPriorSessionShuttingDown},
      {3, false, false, true, MirdCore::kPriorSessionShuttingDown},
      {4, false, false, false, MirdCore::kInvalidLifecycleState},
      {5, false, false, false, MirdCore::kInvalidLifecycleState},
      {2, true, true, false, std::nullopt},
      {0, true, true, true, std::nullopt},  // the cleanup confirms, the manager is idle again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("lifecycle " + std::to_string(c.state) + (c.running ? " running" : " idle"));
    bridgeSettled();
    start();
    lifecycle(c.state);
    mird->session.isRunning = c.running;
    // Cleared so that the comparison below sees what this call wrote and nothing older.
    mird->session.lastErrorMessage.reset();
    EXPECT_EQ(test::waitFor(mird->prepareConnect()), c.answer);
    EXPECT_EQ(mird->session.lastErrorMessage, c.text);
    // A refusal does not wait for the cleanup it started, so the stop calls are counted after it
    // has settled.
    settled();
    EXPECT_EQ(endCalls() > 0, c.cleanupStarted);
  }
}

TEST_F(ConnectStagesTest, SystemProxyConnectRecordsTheSession) {
  start();
  EXPECT_TRUE(connect(request()));
  EXPECT_TRUE(mird->session.isRunning);
  EXPECT_TRUE(mird->runningNotifier.value());
  EXPECT_EQ(mird->session.activeMode, TunnelMode::systemProxy);
  ASSERT_TRUE(mird->session.activeNode);
  EXPECT_EQ(mird->session.activeNode->name(), "n1");
  EXPECT_EQ(mird->session.connectionSessionId, "intent-1");
  EXPECT_EQ(mird->session.httpPort, settings.httpPort);
  EXPECT_EQ(mird->session.socksPort, settings.socksPort);
  EXPECT_EQ(mird->session.configText, "{}");
  EXPECT_FALSE(mird->session.lastErrorMessage);
  EXPECT_FALSE(mird->session.systemProxyDegraded);
  // The whole list is compared, so a missing, extra or reordered stage fails. The system proxy
  // comes after "core_ready": traffic is not pointed at the listeners before the core answers.
  EXPECT_EQ(stages, (std::vector<std::string>{"core_load", "core_config", "core_start", "core_ready", "system_proxy"}));
  // Looks for the call anywhere in the list, so other proxy calls around it do not matter.
  EXPECT_NE(std::find(proxy->calls.begin(), proxy->calls.end(), "apply"), proxy->calls.end());
  EXPECT_EQ(checkedPorts, (std::vector<int>{settings.httpPort, settings.socksPort}));
  ASSERT_TRUE(lastInputs);
  EXPECT_EQ(lastInputs->httpPort, settings.httpPort);
  EXPECT_FALSE(lastInputs->lanExposure);
  EXPECT_EQ(logged("[MirdCore] Connected successfully via Mird FFI"), 1u);
}

// A split connect dials the dedicated lane's node as the main outbound and hands the public lane's
// node to the builder in the plan.
TEST_F(ConnectStagesTest, ASplitConnectDialsTheDedicatedLane) {
  start();
  std::set<std::string> pinnedPools;
  std::vector<std::string> pins;  // dialled lane node, session node
  mird->hooks().durablyPinnedPools = [&pinnedPools] { return pinnedPools; };
  // Stands in for a pinned selection and does both halves of it: it fills the lane state and adds
  // the pool to the set that durablyPinnedPools reports. The health timer checked below is
  // expected for such a pinned split.
  mird->hooks().selectLanePoolEntry = [&](LaneState& state, const ServerNode& entry, const ServerNode& session,
                                          const std::optional<std::string>&, bool pin, const LaneSplitPlan& plan) {
    pins = {entry.server(), session.server()};
    state.plan = plan;
    state.pinned = pin;
    state.poolKey = "p1";
    pinnedPools.insert("p1");
  };
  mird->lanes.laneMonitorUnavailable = true;  // left by the previous session's core
  // The asked node, the dedicated one and the public one get loopback addresses ending in 1, 2 and
  // 3, so each check below can tell which of them was used.
  parts->planLaneSplit = [](const ServerNode& n, TunnelMode, const std::optional<json>&, bool) {
    LaneSplitDecision decision;
    decision.dedicatedNode = ServerNode::withEntryEndpoint(n, EntryAddress{"127.0.0.2", 0, 10, false});
    decision.plan.emplace(ServerNode::withEntryEndpoint(n, EntryAddress{"127.0.0.3", 0, 5, false}),
                          std::vector<LaneDownloadRule>{}, false);
    decision.reason = "split_on";
    return decision;
  };
  EXPECT_TRUE(connect(request()));
  ASSERT_TRUE(lastInputs);
  EXPECT_EQ(lastInputs->node.server(), "127.0.0.2");
  ASSERT_TRUE(lastInputs->lanePlan);
  EXPECT_EQ(lastInputs->lanePlan->node.server(), "127.0.0.3");
  // The session's effective node is the one really dialled, not the one the request named.
  EXPECT_EQ(mird->session.effectiveNode->server(), "127.0.0.2");
  EXPECT_EQ(pins, (std::vector<std::string>{"127.0.0.2", node().server()}));
  EXPECT_TRUE(mird->lanes.laneHealthTimer.active()) << "the lane health tick runs on the pinned split";
  // The flag was set by hand before the connect, so a new session has to clear it or the lanes
  // would stay unmonitored.
  EXPECT_FALSE(mird->lanes.laneMonitorUnavailable);
}

// The system proxy is told whether the session runs a SOCKS listener; its port stays the owner's.
TEST_F(ConnectStagesTest, TheSystemProxyPointsAtTheSocksListenerOnlyWhileItRuns) {
  start("scripted_nolifecycle");
  for (const bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "SOCKS on" : "SOCKS off");
    // One manager serves both rounds. The settings hook copies `settings` again when it is called,
    // so flipping the flag is enough and the ports stay the same.
    settings.socksEnabled = socks;
    EXPECT_TRUE(connect(request()));  // the second disconnects the first session
    EXPECT_EQ(proxy->lastListeners.httpPort, settings.httpPort);
    EXPECT_EQ(proxy->lastListeners.socksPort, settings.socksPort);
    EXPECT_EQ(proxy->lastListeners.socksEnabled, socks);
  }
}

TEST_F(ConnectStagesTest, AFailedSystemProxyIsADegradedSuccess) {
  // Replaced before start(), so that the manager is made with the failing operations.
  proxy = std::make_shared<FailingApplyOps>();
  start();
  std::vector<std::string> journal;
  parts->appendErrorJournal = [&journal](const std::string& tag, const std::string& text) { journal.push_back(tag + " " + text); };
  EXPECT_TRUE(connect(request()));
  EXPECT_TRUE(mird->session.isRunning);
  EXPECT_TRUE(mird->session.systemProxyDegraded);
  // The line break of the thrown message has become a space, which keeps the reason fit for a
  // single line.
  EXPECT_EQ(mird->session.systemProxyDegradedReason, "No desktop proxy backend (gsettings) available");
  ASSERT_EQ(journal.size(), 1u);
  // The tag and the text are joined by the hook above; the exception's own wording follows the
  // checked beginning.
  EXPECT_EQ(journal[0].rfind("proxy-inject System proxy injection failed: ", 0), 0u);
}

TEST_F(ConnectStagesTest, ProxyOnlyStartsNoSystemProxyAndSkipsSocksWhenOff) {
  storedMode = TunnelMode::proxyOnly;
  start();
  settings.socksEnabled = false;
  EXPECT_TRUE(connect(request()));
  EXPECT_EQ(mird->session.activeMode, TunnelMode::proxyOnly);
  EXPECT_TRUE(proxy->calls.empty());
  // With SOCKS off its port is no longer required. Demanding it would fail the health check of a
  // session that has no such listener.
  EXPECT_EQ(checkedPorts, (std::vector<int>{settings.httpPort}));
  EXPECT_EQ(logged("proxy-only path"), 1u);
}

// TUN on a core without rule mode inside TUN connects in global mode.
TEST_F(ConnectStagesTest, TunStartsNativeTunAndFallsBackToGlobalWithoutTunRuleMode) {
  storedMode = TunnelMode::tun;
  start();
  // Rule mode is asked for here and global mode is expected below, so the session has to record
  // the mode it really runs in.
  EXPECT_TRUE(connect(request(node("127.0.0.1"), RouteMode::rule)));
  EXPECT_EQ(mird->session.activeMode, TunnelMode::tun);
  EXPECT_EQ(mird->session.routeMode, RouteMode::global);
  EXPECT_EQ(tunStarts, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(logged("TUN rule mode requested but unsupported by the loaded kernel; falling back to global mode"), 1u);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "tun_prepare"), stages.end());
  EXPECT_TRUE(proxy->calls.empty());
}

TEST_F(ConnectStagesTest, AFailedTunStartWithConfirmedCleanupConnectsThroughTheSystemProxy) {
  storedMode = TunnelMode::tun;
  // The engine itself starts; it is the native TUN step after it that refuses.
  tunReady = false;
  start("scripted_nolifecycle");
  // Goes through connectWithPolicy, whose outcome carries the notice for the user. Global mode
  // keeps the separate fallback for rule mode out of this test.
  const NodeSwitchOutcome outcome =
      test::waitFor(mird->connectWithPolicy(node(), false, std::string("intent-1"), RouteMode::global));
  EXPECT_TRUE(outcome.targetConnected);
  EXPECT_EQ(outcome.notice, "TUN could not start. Connected through System Proxy instead; apps that ignore the system "
                            "proxy may need 127.0.0.1:" + std::to_string(settings.httpPort) + " configured manually.");
  EXPECT_EQ(mird->session.activeMode, TunnelMode::systemProxy);
  EXPECT_TRUE(mird->session.isRunning);
  // One start for the TUN attempt and one for the system proxy session, with the first stopped in
  // between.
  EXPECT_EQ(beginCalls(), 2);
  EXPECT_EQ(logged("falling back to system proxy for this connection"), 1u);
}

TEST_F(ConnectStagesTest, AFailedTunStartWhoseCleanupIsNotConfirmedStaysFailClosed) {
  storedMode = TunnelMode::tun;
  tunReady = false;
  start("scripted_nolifecycle");
  endCode(-1);  // the stop fails: the teardown cannot be confirmed
  EXPECT_FALSE(connect(request(node(), RouteMode::global)));
  // The TUN's own reason survives; the unconfirmed cleanup goes to the log and does not replace
  // it.
  EXPECT_EQ(mird->session.lastErrorMessage, "native TUN refused");
  EXPECT_TRUE(mird->cleanup.cleanupPending);
  // No second start: connecting through the system proxy while the first engine may still run
  // would put two sessions on top of each other.
  EXPECT_EQ(beginCalls(), 1);
  EXPECT_EQ(logged("Failed TUN startup cleanup was not confirmed; retaining fail-closed state"), 1u);
}

// A platform without TUN refuses it before anything is touched, with no silent system proxy.
TEST_F(ConnectStagesTest, TunWithoutPlatformSupportStartsNothing) {
  storedMode = TunnelMode::tun;
  start();
  tunAvailable = false;
  EXPECT_FALSE(connect(request()));
  EXPECT_EQ(mird->session.lastErrorMessage, TunPreflight::kUnavailableText);
  EXPECT_EQ(beginCalls(), 0);
  // Together with the begin count and the empty proxy calls this shows that the refusal comes
  // before the config, the engine and the proxy.
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(proxy->calls.empty());
}

// A running session is replaced (no in-place path in this build); a route mode change never tries
// one and the old session is disconnected first.
TEST_F(ConnectStagesTest, ARunningSessionIsDisconnectedBeforeTheNewStart) {
  start("scripted_nolifecycle");
  ASSERT_TRUE(connect(request(node("127.0.0.1", "a"))));
  ASSERT_TRUE(connect(request(node("127.0.0.2", "b"), RouteMode::global)));
  // Logged once for two connects, since the first has no session to replace.
  EXPECT_EQ(logged("disconnecting current session first (in-place swap not applicable)"), 1u);
  EXPECT_EQ(beginCalls(), 2);
  EXPECT_GE(endCalls(), 1);
  EXPECT_EQ(mird->session.activeNode->name(), "b");
  EXPECT_EQ(mird->session.routeMode, RouteMode::global);
}

TEST_F(ConnectStagesTest, AModeSwitchWhoseOldSessionDoesNotStopKeepsTheNewMode) {
  start("scripted_nolifecycle");
  ASSERT_TRUE(connect(request()));
  holdEnd(true);
  auto connecting = mird->runConnectStages(request(node(), RouteMode::global));
  // The stop has to be waiting inside the core before time moves, or the limits would run out
  // before there is anything to time.
  ASSERT_TRUE(test::waitUntil([this] { return endWaiting() == 1; }));
  // The disconnect's 5 s, then 15 s for the stop and 15 s for the retained cleanup, in virtual time.
  for (int i = 0; i < 120 && !connecting.isReady(); ++i) {
    clock.advance(std::chrono::seconds(1));
    test::waitUntil([&connecting] { return connecting.isReady(); }, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(connecting.isReady());
  EXPECT_FALSE(test::waitFor(std::move(connecting)));
  EXPECT_EQ(mird->session.lastErrorMessage,
            "The tunnel was stopped to apply the new routing mode but is still shutting down, so it could not be "
            "restarted yet. The new mode is kept; reconnect in a few seconds.");
  // The new mode is stored although no session runs with it, so the reconnect the text suggests
  // can use it.
  EXPECT_EQ(mird->session.routeMode, RouteMode::global);
  EXPECT_EQ(beginCalls(), 1);
  // Frees the held stop; the teardown waits for the workers to finish and would otherwise wait on
  // this one.
  holdEnd(false);
}

}  // namespace
}  // namespace kq
