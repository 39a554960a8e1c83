// The connect orchestration of the shell: the refusal and exit table, supersession by generation,
// the status tick and its totals, the history entry of a finished session, and the disconnect path.
#include <algorithm>

#include <gtest/gtest.h>

#include "client/connection/connection_mixin_fixture.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/panel/request_scope.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::ConnectionMixinFixture;
using test::drainEvents;
using test::mixinNode;
using Start = ConnectionMixinFixture::Start;

// The tests share the fixture's scripted surroundings: startPlan says how each engine start ends,
// held keeps the starts that wait for a release, and events, starts, history and presenter collect
// what the mixin did. A script is set before the action that reads it. finish runs a task to its
// end, while begin and settle split that in two, so a test can look at or change the state in the
// middle of a connect.
class ConnectionMixinTest : public ConnectionMixinFixture {};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives an empty string when no line matches, so a contains check on the result fails as an
// ordinary expectation.
std::string firstLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines)
    if (contains(line, part)) return line;
  return {};
}

// Each row arranges one way for a connect to end without the requested session, presses the toggle
// once and expects exactly one failed event. The reason, status text, toast and engine start are
// compared with the row. The trace id, the withdrawn intent and the cleared active generation must
// hold for every row.
TEST_F(ConnectionMixinTest, EveryExitOfTheConnectRecordsItsOutcomeOnce) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* outcome;
    ConnectionStatus status;
    const char* text;  // part of the status text
    // Empty means that no toast at all may appear, not that its kind is left open.
    std::optional<ConnectionToast> toast;
    // False for refusals that come before the engine is asked; the rows that script startPlan get
    // as far as a start.
    bool coreStarted;
  };
  // Only installs the hook in the setup callback, so it has to run before mixin() is called for
  // the row.
  const auto engaged = [this] {
    moreSetup = [](ConnectionMixinSetup& setup) {
      setup.hooks.refreshKillSwitch = []() -> QCoro::Task<BundleKillSwitch> {
        BundleKillSwitch killSwitch;
        killSwitch.engaged = true;
        co_return killSwitch;
      };
    };
  };
  // The two account rows differ by field. In {7, 1000, 0, 0} the second value is an expiry in
  // epoch seconds, long past. In {7, 0, 500, 500} the expiry 0 means none, and 500 used of 500
  // allowed leaves nothing.
  const std::vector<Case> cases = {
      {"kill switch", engaged, "kill_switch_refused", ConnectionStatus::disconnected, "服务已被管理员暂停",
       ConnectionToast::error, false},
      {"tun on this platform", [this] { storedMode = TunnelMode::tun; }, "platform_unsupported",
       ConnectionStatus::error, "TUN mode is not available on this platform", ConnectionToast::error, false},
      {"tun on arm64",
       [this] {
         // Same stored mode and same outcome as the row before; the readiness answer is what turns
         // the status text into the ARM64 one.
         storedMode = TunnelMode::tun;
         moreSetup = [](ConnectionMixinSetup& setup) {
           setup.hooks.tunReadiness = [] { return WindowsTunPreflightStatus::arm64Unsupported; };
         };
       },
       "platform_unsupported", ConnectionStatus::error, "Windows ARM64", ConnectionToast::error, false},
      {"needs administrator", [this] { startPlan = {Start::throwAdmin}; },
       "windows_admin_required", ConnectionStatus::error, "TUN mode requires administrator", std::nullopt, true},
      {"connect threw", [this] { startPlan = {Start::throwError}; }, "exception",
       ConnectionStatus::error, "Connection failed. Try another node", std::nullopt, true},
      {"previous session retained", [this] { startPlan = {Start::retainPrevious}; },
       "previous_session_retained", ConnectionStatus::connected, "Connected", ConnectionToast::warning, true},
      {"cleanup pending after the result", [this] { startPlan = {Start::cleanupPending}; },
       "cleanup_pending", ConnectionStatus::disconnecting, "Disconnect...", std::nullopt, true},
      {"not connected", [this] { startPlan = {Start::fail}; }, "connect_failed",
       ConnectionStatus::error, "The secure handshake with this node failed", ConnectionToast::error, true},
      {"subscription expired",
       [this] { usage = AccountUsage{7, 1000, 0, 0}; }, "subscription_expired",
       ConnectionStatus::error, "subscription has expired", ConnectionToast::warning, false},
      {"traffic used up",
       [this] { usage = AccountUsage{7, 0, 500, 500}; }, "quota_exhausted",
       ConnectionStatus::error, "traffic allowance has been used up", ConnectionToast::warning, false},
      {"no nodes", [this] { nodeSource.list.clear(); }, "no_nodes", ConnectionStatus::error,
       "No servers available", ConnectionToast::warning, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startNextCase();
    // The defaults go back before prepare runs. Otherwise the TUN mode or the expired account of
    // one row would decide the next, and restoring the list after prepare would undo the cleared
    // one of "no nodes".
    storedMode = TunnelMode::systemProxy;
    usage.reset();
    nodeSource.list = {mixinNode("fetched")};
    c.prepare();
    ConnectionMixin& m = mixin();
    // The "no nodes" row selects nothing, so the connect has to look for a node in the empty list.
    if (std::string(c.name) != "no nodes") m.selectNode(mixinNode("hk-1"));
    // A retained session needs something to retain: the engine reports itself running on another
    // node, which lets the row end as connected although its own start did not succeed.
    if (std::string(c.name) == "previous session retained") {
      mird().session.isRunning = true;  // the previous session still carries the traffic
      mird().session.activeNode = mixinNode("previous");
    }
    finish(m.toggleConnection());

    const auto failed = failedEvents();
    // Exactly one, so an exit that records twice fails here as well as one that records nothing.
    ASSERT_EQ(failed.size(), 1u) << testing::PrintToString(eventLabels());
    EXPECT_EQ(failed[0]->event.reason, c.outcome);
    EXPECT_EQ(eventLabels().front(), "start:explicit_connect");  // before any refusal
    EXPECT_TRUE(failed[0]->traceId);
    EXPECT_FALSE(intents.pending(failed[0]->event.intent.id));  // withdrawn
    EXPECT_EQ(m.status(), c.status) << m.statusText();
    EXPECT_TRUE(contains(m.statusText(), c.text)) << m.statusText();
    if (c.toast) {
      ASSERT_EQ(presenter.toasts.size(), 1u);
      EXPECT_EQ(presenter.toasts[0].kind, *c.toast);
    } else {
      EXPECT_TRUE(presenter.toasts.empty());
    }
    EXPECT_EQ(!starts.empty(), c.coreStarted);
    EXPECT_FALSE(m.activeConnectGeneration());
    const bool cleanupLeft = c.status == ConnectionStatus::disconnecting;
    EXPECT_EQ(m.busy(), cleanupLeft);  // only a retained cleanup keeps the controls disabled
    if (c.status == ConnectionStatus::error) {
      EXPECT_TRUE(contains(m.statusText(), "Diagnostic code: ")) << m.statusText();
    }
  }
}

// An engine start that asks for administrator rights leads to one prompt. Whatever the answer, the
// connect has already failed with its outcome recorded, and the answer changes only the first line
// of the status text and whether a restart is attempted.
TEST_F(ConnectionMixinTest, TheAdministratorPromptShowsTheRefusalAndRestartsElevatedOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool confirms;
    ElevatedRestartResult result;
    const char* text;  // the status text's first line afterwards
  };
  // In the declined row the result is never used, as no restart is tried. A spawned elevated
  // instance leaves the refusal text in place in this one.
  const std::vector<Case> cases = {
      {"declined", false, ElevatedRestartResult::failed, "TUN mode requires administrator"},
      {"elevation cancelled", true, ElevatedRestartResult::cancelled, "Elevation cancelled; TUN not started"},
      {"restart failed", true, ElevatedRestartResult::failed,
       "Failed to trigger admin restart — right-click and \"Run as administrator\", or use System Proxy mode"},
      {"elevated instance started", true, ElevatedRestartResult::spawned, "TUN mode requires administrator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startNextCase();
    // Also puts the restart counter back to its start, so the count below belongs to this row
    // alone.
    tunPreflight = {};
    presenter.confirmsAdministrator = c.confirms;
    tunPreflight.restartResult = c.result;
    startPlan = {Start::throwAdmin};
    ConnectionMixin& m = mixin();
    m.selectNode(mixinNode("hk-1"));
    finish(m.toggleConnection());

    ASSERT_EQ(presenter.adminPrompts.size(), 1u);
    const TunAdministratorPrompt& prompt = presenter.adminPrompts[0];
    EXPECT_EQ(prompt.title, "Administrator required");
    EXPECT_EQ(prompt.confirmLabel, "Restart as Admin");
    const auto failed = failedEvents();
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(failed[0]->traceId);
    // The prompt and the status carry the diagnostic line of the recorded outcome's error.
    const std::optional<UserVisibleError> presented = registeredError(*failed[0]->traceId);
    ASSERT_TRUE(presented);
    const std::string line = presented->diagnosticLine(false);
    EXPECT_TRUE(contains(prompt.message, "\n" + line)) << prompt.message;
    EXPECT_EQ(m.status(), ConnectionStatus::error);
    // Compared as a whole: the row's text, a line break and the diagnostic line, with nothing
    // before or after. The cancelled row, for example, reads "Elevation cancelled; TUN not
    // started" followed by that line.
    EXPECT_EQ(m.statusText(), std::string(c.text) + "\n" + line);
    EXPECT_EQ(tunPreflight.restarts, c.confirms ? 1 : 0);
    EXPECT_FALSE(m.busy());
  }
}

// When the right is granted to the running process no new instance is needed, so the connect is
// started again by itself. The plan holds two starts, the first refused and the second connecting,
// which gives the same node twice in starts but only one prompt.
TEST_F(ConnectionMixinTest, ARightGrantedInPlaceStartsTheConnectAgain) {
  presenter.confirmsAdministrator = true;
  tunPreflight.restartResult = ElevatedRestartResult::granted;
  startPlan = {Start::throwAdmin, Start::connect};
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("hk-1"));
  finish(m.toggleConnection());
  EXPECT_EQ(presenter.adminPrompts.size(), 1u);
  EXPECT_EQ(tunPreflight.restarts, 1);
  EXPECT_EQ(starts, (std::vector<std::string>{"hk-1", "hk-1"}));
  EXPECT_EQ(m.status(), ConnectionStatus::connected) << m.statusText();
  EXPECT_FALSE(m.busy());
}

// Calls runConnect directly, because toggleConnection would join the retained cleanup instead of
// reaching this check. The intent is registered by hand and the current generation is passed, so
// the refusal cannot be mistaken for a supersession. The controls stay busy, since the cleanup has
// yet to settle.
TEST_F(ConnectionMixinTest, ARetainedCleanupRefusesTheConnectAtItsStart) {
  ConnectionMixin& m = mixin();
  mird().setCleanupPending(true);
  ConnectIntent intent = intents.registerIntent("Linux", "rule", "system_proxy");
  finish(m.runConnect(mixinNode("hk-1"), intent, true, m.connectGeneration()));
  const auto failed = failedEvents();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->event.reason, "cleanup_pending");
  EXPECT_EQ(m.status(), ConnectionStatus::disconnecting);
  EXPECT_TRUE(m.busy());
  ASSERT_EQ(presenter.toasts.size(), 1u);
  EXPECT_TRUE(contains(presenter.toasts[0].text, "The previous connection is still shutting down"));
  EXPECT_TRUE(contains(presenter.toasts[0].text, "\nDiagnostic code: ")) << presenter.toasts[0].text;
  EXPECT_TRUE(starts.empty());
}

// An error presented inside a request scope takes its id from that scope. The three rows cover a
// refusal before the engine, an exception from it and a plain failed result, which reach the
// presenter by different routes.
TEST_F(ConnectionMixinTest, AConnectErrorPresentedInItsScopeCarriesTheScopesOpId) {
  const struct {
    const char* name;
    std::optional<Start> start;  // none: the kill switch refuses before the engine starts
  } cases[] = {{"refused", std::nullopt}, {"connect threw", Start::throwError}, {"not connected", Start::fail}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startNextCase();
    if (c.start) {
      startPlan = {*c.start};
    } else {
      moreSetup = [](ConnectionMixinSetup& setup) {
        setup.hooks.refreshKillSwitch = []() -> QCoro::Task<BundleKillSwitch> {
          BundleKillSwitch killSwitch;
          killSwitch.engaged = true;
          co_return killSwitch;
        };
      };
    }
    ConnectionMixin& m = mixin();
    const std::shared_ptr<RequestScope> scope = RequestScope::create(clock);
    ConnectIntent intent = intents.registerIntent("Linux", "rule", "system_proxy");
    finish(m.connectWithNode(mixinNode("hk-1"), intent, true, m.connectGeneration(), scope));

    const auto failed = failedEvents();
    ASSERT_EQ(failed.size(), 1u) << testing::PrintToString(eventLabels());
    ASSERT_TRUE(failed[0]->traceId);
    const std::optional<UserVisibleError> presented = registeredError(*failed[0]->traceId);
    ASSERT_TRUE(presented);
    // The first ten characters of the request id are the scope's own id; what follows them is not
    // checked.
    EXPECT_EQ(presented->rid.substr(0, 10), scope->scopeId()) << presented->rid;
    EXPECT_EQ(presented->ridOrigin, RidOrigin::local);
  }
}

// Differs from an explicit connectNode, which waits for the cleanup and then connects. The press
// still supersedes the startup auto-connect, so that counter reads 1 while no event, intent, start
// or disconnect appears.
TEST_F(ConnectionMixinTest, APressWhileACleanupIsRetainedNeitherConnectsNorDisconnects) {
  ConnectionMixin& m = mixin();
  mird().setCleanupPending(true);
  finish(m.toggleConnection());
  // The press joined the retained cleanup, which settled (no core to stop): the disconnect it held
  // back completes, and nothing was connected or disconnected by the press itself.
  EXPECT_FALSE(mird().cleanup.cleanupPending);
  EXPECT_EQ(m.status(), ConnectionStatus::disconnected);
  EXPECT_FALSE(m.busy());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(intents.currentSessionId());
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(disconnects, 0);
  EXPECT_EQ(autoConnectSuperseded, 1);
}

TEST_F(ConnectionMixinTest, AFetchThatDoesNotAnswerIn15sFailsTheOrchestration) {
  // Makes the node fetch wait until complete() is called, which happens only after the last check.
  nodeSource.hold.emplace();
  ConnectionMixin& m = mixin();
  auto pressing = begin(m.toggleConnection());
  // Just short of the 15 s limit the press must still be waiting; settle then carries it past the
  // limit to its end.
  pass(14900ms);
  EXPECT_FALSE(pressing.done());
  settle(std::move(pressing));
  const auto failed = failedEvents();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->event.reason, "connect_orchestration_failed");
  EXPECT_EQ(m.status(), ConnectionStatus::error);
  EXPECT_TRUE(contains(m.statusText(), "The network is unavailable")) << m.statusText();
  EXPECT_TRUE(contains(m.statusText(), "\nDiagnostic code: ")) << m.statusText();
  EXPECT_TRUE(contains(firstLine(lines, "toggleConnection threw: "), "subscription_fetch_timeout"));
  EXPECT_FALSE(m.busy());
  nodeSource.hold->complete();
}

// Nothing is selected beforehand, so the connect fetches the list and takes its first entry. With
// "first" and "second" in the source, the selection and the status text both name "first", and the
// whole list is kept in nodes().
TEST_F(ConnectionMixinTest, TheNodesFetchedForAConnectGiveItsNode) {
  nodeSource.list = {mixinNode("first"), mixinNode("second")};
  ConnectionMixin& m = mixin();
  finish(m.toggleConnection());
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  ASSERT_TRUE(m.selectedNode());
  EXPECT_EQ(m.selectedNode()->name(), "first");
  EXPECT_EQ(m.statusText(), "Connected first (Rule)");
  EXPECT_EQ(m.nodes().size(), 2u);
  EXPECT_EQ(eventLabels(), (std::vector<std::string>{"start:explicit_connect", "connected:connected"}));
  ASSERT_TRUE(intents.active());
  EXPECT_EQ(intents.active()->protocol, "vmess");
  EXPECT_TRUE(crumb("connect_start platform=Linux route=rule protocol=vmess"));
  EXPECT_TRUE(crumb("connect_result target=true retained=false connected=true cleanup=false"));
  EXPECT_EQ(pool.preflights, (std::vector<bool>{false}));
  EXPECT_EQ(pool.scopes.back(), true);
}

// The engine start is held and never answers in time. At 59.9 s the press is still open; after the
// limit it ends as a timeout whose details name the stage it was stuck in, and the controls are
// released without waiting for the engine.
TEST_F(ConnectionMixinTest, TheWatchdogNamesTheStageAndLetsTheConnectGoOn) {
  startPlan = {Start::hold};
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("slow"));
  auto pressing = begin(m.toggleConnection());
  ASSERT_EQ(held.size(), 1u);
  pass(59900ms);
  EXPECT_FALSE(pressing.done());
  settle(std::move(pressing));
  // Taken before the held start is released, so the single failure counted here comes from the
  // limit and not from the late result.
  const auto failed = failedEvents();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->event.reason, "timeout");
  EXPECT_EQ(failed[0]->details.value("stuck_stage", ""), "entry_preflight");
  EXPECT_TRUE(failed[0]->details.contains("stage_elapsed_ms"));
  EXPECT_TRUE(crumb("connect_timeout:60s@entry_preflight"));
  EXPECT_EQ(m.status(), ConnectionStatus::error);
  EXPECT_TRUE(contains(m.statusText(), "Connecting took too long and was stopped.")) << m.statusText();
  EXPECT_TRUE(contains(m.statusText(), "\nDiagnostic code: ")) << m.statusText();
  EXPECT_TRUE(presenter.toasts.empty());
  EXPECT_FALSE(m.busy());

  // The late result is dropped: no outcome, no toast; the controls then follow the engine that
  // came up, as for any session the shell did not start.
  held[0]->done.complete(true);
  drainEvents();
  EXPECT_EQ(failedEvents().size(), 1u);
  EXPECT_EQ(eventLabels().back(), "failed:timeout");
  EXPECT_TRUE(presenter.toasts.empty());
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
}

// The first connect is held in the engine while other requests arrive. An automatic connectNode
// and a second press must leave it running; an explicit connectNode takes its place, and the first
// one ends as superseded even though its start succeeds later.
TEST_F(ConnectionMixinTest, AnExplicitConnectNodeSupersedesTheRunningConnect) {
  startPlan = {Start::hold, Start::connect};
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("first"));
  auto pressing = begin(m.toggleConnection());
  ASSERT_EQ(held.size(), 1u);
  const std::int64_t firstGeneration = m.connectGeneration();

  // Not explicit while busy, or a press while busy: nothing but the auto-connect's supersession.
  const std::size_t recorded = events.size();
  finish(m.connectNode(mixinNode("ignored"), false));
  finish(m.toggleConnection());
  EXPECT_EQ(m.connectGeneration(), firstGeneration);
  EXPECT_EQ(events.size(), recorded);
  // The two presses count and the automatic connectNode does not, because only explicit requests
  // supersede the auto-connect.
  EXPECT_EQ(autoConnectSuperseded, 2);

  // begin has already run the call as far as its first wait, so the raised generation and the new
  // status text can be read while the first start is still held.
  auto choosing = begin(m.connectNode(mixinNode("second"), true));
  EXPECT_EQ(m.connectGeneration(), firstGeneration + 1);
  EXPECT_EQ(m.statusText(), "Connecting... second...");
  // Released only after the second node was chosen: the first call resumes with success but finds
  // its generation outdated, and must not report connected.
  held[0]->done.complete(true);
  settle(std::move(choosing));
  settle(std::move(pressing));

  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  EXPECT_EQ(m.selectedNode()->name(), "second");
  EXPECT_FALSE(m.busy());
  const auto failed = failedEvents();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->event.reason, "superseded_or_cancelled");
  EXPECT_EQ(failed[0]->event.intent.id, events[0].event.intent.id);  // the first press's intent
  EXPECT_EQ(eventLabels().back(), "connected:connected");
  EXPECT_EQ(autoConnectSuperseded, 3);  // both presses and the explicit choice
}

// Each status tick takes one sample of the rates and adds it to the totals. On disconnect the
// totals are written to the history first and reset afterwards, which is why the entry still holds
// values that the mixin reports as 0.
TEST_F(ConnectionMixinTest, TheStatusTickSumsTheRatesIntoTheTotalsAndTheHistoryKeepsThem) {
  ConnectionMixin& m = mixin();
  // Upload adds up to 1.5 + 0.5 = 2.0 MB and download to 3.0 + 1.0 = 4.0 MB over two ticks of a
  // second each. The rate shown afterwards is the last sample, 0.5, not an average.
  rates = {{1.5, 3.0}, {0.5, 1.0}};
  std::vector<TrafficTick> ticks;
  Subscription listening = m.trafficTicks.subscribe([&ticks](const TrafficTick& tick) { ticks.push_back(tick); });
  connectedTo("hk-1");
  EXPECT_TRUE(m.statusTimerRunning());
  pass(2000ms, 1000ms);
  EXPECT_DOUBLE_EQ(m.uploadTotalMb(), 2.0);
  EXPECT_DOUBLE_EQ(m.downloadTotalMb(), 4.0);
  EXPECT_EQ(m.uptimeSeconds(), 2);
  EXPECT_DOUBLE_EQ(m.uploadRate(), 0.5);
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(ticks.back(), (TrafficTick{2, 0.5, 1.0}));

  finish(m.toggleConnection());
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(m.status(), ConnectionStatus::disconnected);
  EXPECT_EQ(m.statusText(), "Disconnected");
  EXPECT_FALSE(m.busy());
  EXPECT_FALSE(m.statusTimerRunning());
  // Uptime and rates go back to zero with the session, while the history entry below keeps the 2
  // s.
  EXPECT_EQ(m.uptimeSeconds(), 0);
  EXPECT_EQ(m.downloadRate(), 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].node, "hk-1");
  EXPECT_DOUBLE_EQ(history[0].uploadMb, 2.0);
  EXPECT_DOUBLE_EQ(history[0].downloadMb, 4.0);
  EXPECT_EQ(history[0].durationSeconds, 2);
  EXPECT_EQ(history[0].protocol, "vmess");
  EXPECT_EQ(m.uploadTotalMb(), 0);
  EXPECT_FALSE(m.connectedSince());
  EXPECT_EQ(eventLabels().back(), "ended:disconnected");
  EXPECT_EQ(presenter.accountRefreshes, 1);
  EXPECT_TRUE(crumb("disconnect_start platform=Linux"));
  EXPECT_TRUE(crumb("disconnect_complete"));

  // A tick after the session ended changes nothing.
  pass(2000ms, 1000ms);
  EXPECT_EQ(m.uploadTotalMb(), 0);
}

// No time passes and no traffic flows between connect and disconnect, so there is nothing worth an
// entry. The session's start time has to be cleared all the same, or the next session would seem
// to have begun with this one.
TEST_F(ConnectionMixinTest, AShortIdleSessionLeavesNoHistory) {
  ConnectionMixin& m = mixin();
  connectedTo("hk-1");
  finish(m.toggleConnection());
  EXPECT_TRUE(history.empty());
  EXPECT_FALSE(m.connectedSince());
}

// Switching nodes closes one session and opens another without a disconnect in between. The old
// session's history is written before the new connect runs, so the entry names "first" with its 3
// s.
TEST_F(ConnectionMixinTest, ASwitchWhileConnectedWritesTheOldSessionAndEndsItAsReplaced) {
  ConnectionMixin& m = mixin();
  connectedTo("first");
  pass(3000ms, 1000ms);
  finish(m.connectNode(mixinNode("second"), true));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].node, "first");
  EXPECT_EQ(history[0].durationSeconds, 3);
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  EXPECT_EQ(m.statusText(), "Connected second (Rule)");
  // The new start comes before the end of the old session because connectNode registers its intent
  // and records the start before anything else happens to the running session.
  EXPECT_EQ(eventLabels(), (std::vector<std::string>{"start:explicit_connect", "connected:connected",
                                                     "start:explicit_connect", "ended:replaced_by_new_session",
                                                     "connected:connected"}));
  // Index 3 is the ended event of the old session: three ticks of 1000 ms make 3000 ms.
  EXPECT_EQ(events[3].event.durationMs, 3000);
  EXPECT_EQ(logged("[ConnectionMixin] connectNode(second) requested while connected; in-place swap will be attempted by "
                   "MirdCoreService"),
            1u);
  EXPECT_TRUE(m.connectedSince());  // the new session's
}

// Covers the two ways a disconnect can fall short. Without a retained cleanup it is an error and
// the controls are free again. With one the status stays at disconnecting and the controls stay
// disabled until the cleanup reports that it has settled.
TEST_F(ConnectionMixinTest, ADisconnectThatIsNotConfirmed) {
  {
    SCOPED_TRACE("no cleanup retained: an error");
    ConnectionMixin& m = mixin();
    connectedTo("hk-1");
    disconnectConfirms = false;
    finish(m.toggleConnection());
    EXPECT_EQ(m.status(), ConnectionStatus::error);
    EXPECT_TRUE(contains(m.statusText(), "Diagnostic code: ")) << m.statusText();
    EXPECT_TRUE(contains(firstLine(lines, "disconnect threw: "), "Tunnel disconnect did not complete"));
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(logged("[ConnectionMixin] disconnect threw: "), 1u);
  }
  // The first half is ended by hand before the second calls mixin() again. The recorded events and
  // the confirm flag are put back as well, so that only the retained cleanup decides the second
  // half.
  TearDown();
  events.clear();
  disconnectConfirms = true;
  {
    SCOPED_TRACE("cleanup retained: disabled until it settles");
    ConnectionMixin& m = mixin();
    connectedTo("hk-1");
    // Two seconds make the session long enough for the history entry that is counted at the end of
    // the block.
    pass(2000ms, 1000ms);
    disconnectLeavesCleanup = true;
    finish(m.toggleConnection());
    EXPECT_EQ(m.status(), ConnectionStatus::disconnecting);
    EXPECT_TRUE(m.busy());
    EXPECT_EQ(logged("keeping disconnecting state until retained cleanup settles"), 1u);
    EXPECT_EQ(logged("Tunnel cleanup remains pending; connection controls stay disabled"), 1u);
    EXPECT_TRUE(crumb("disconnect_cleanup_pending"));

    // This change alone has to finish the disconnect that was held back; no further press follows.
    // Draining the events lets the work it triggers run before the checks.
    mird().setCleanupPending(false);  // the retained cleanup settled
    drainEvents();
    EXPECT_EQ(m.status(), ConnectionStatus::disconnected);
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(history.size(), 1u);
    EXPECT_EQ(eventLabels().back(), "ended:disconnected");
  }
}

// The start succeeds, but the view goes away while it is held. The result must not be shown, so
// the status stays where it was, and the outcome counts as superseded rather than as connected or
// failed.
TEST_F(ConnectionMixinTest, AConnectAfterTheViewWasDisposedChangesNothingAndIsSuperseded) {
  startPlan = {Start::hold};
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("hk-1"));
  auto pressing = begin(m.toggleConnection());
  // Flipped while the start is held, so the connect meets it only when it resumes after its wait.
  presenter.isLive = false;
  held[0]->done.complete(true);
  settle(std::move(pressing));
  const auto failed = failedEvents();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->event.reason, "superseded_or_cancelled");
  EXPECT_EQ(m.status(), ConnectionStatus::connecting);  // no state change for a gone view
  EXPECT_FALSE(m.busy());                                // except busy
}

// The awaited ports are published outside the mixin, which listens for them during a connect. A
// list of ports replaces the status text and an empty value brings the connecting text back. The
// listener has to go when the call ends, or a later release would write into a status that is no
// longer connecting.
TEST_F(ConnectionMixinTest, ThePortWaitShowsTheAwaitedPortsWhileTheConnectRuns) {
  startPlan = {Start::hold};
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("hk-1"));
  auto pressing = begin(m.toggleConnection());
  publishPortsAwaitingRelease(std::vector<int>{21080, 21081});
  EXPECT_EQ(m.statusText(), "Waiting for local proxy port 21080, 21081 to be released…");
  publishPortsAwaitingRelease(std::nullopt);
  EXPECT_EQ(m.statusText(), "Connecting...");
  held[0]->done.complete(true);
  settle(std::move(pressing));
  EXPECT_EQ(portsAwaitingRelease().listenerCount(), 0u);  // removed with the call
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
}

// A cleanup can begin and settle as part of a reconnect. While a generation is active neither
// change may touch the status or the controls, and the settling must not finish a disconnect, as
// it does for a retained cleanup when no connect is running.
TEST_F(ConnectionMixinTest, ACleanupThatSettlesDuringAConnectLeavesItToTheConnect) {
  startPlan = {Start::hold};
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("hk-1"));
  auto pressing = begin(m.toggleConnection());
  ASSERT_TRUE(m.activeConnectGeneration());
  mird().setCleanupPending(true);
  EXPECT_EQ(m.status(), ConnectionStatus::connecting);  // reconnecting: the connect goes on
  EXPECT_TRUE(m.busy());
  const std::string shown = m.statusText();
  const std::size_t recorded = events.size();
  mird().setCleanupPending(false);
  drainEvents();
  EXPECT_EQ(m.status(), ConnectionStatus::connecting);
  EXPECT_EQ(m.statusText(), shown);
  EXPECT_EQ(events.size(), recorded);  // no disconnect was finished
  held[0]->done.complete(true);
  settle(std::move(pressing));
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
}

// Two calls overlap and a third comes after both. The second has to join the first, and the third
// has to find nothing left to record, so the history entry and the ended event each exist once.
TEST_F(ConnectionMixinTest, FinishingADisconnectTwiceRecordsTheSessionOnce) {
  ConnectionMixin& m = mixin();
  connectedTo("hk-1");
  pass(2000ms, 1000ms);
  auto first = begin(m.finishDisconnect());
  auto joined = begin(m.finishDisconnect());
  settle(std::move(first));
  settle(std::move(joined));
  finish(m.finishDisconnect());  // and once more after it completed
  EXPECT_EQ(history.size(), 1u);
  const std::vector<std::string> labels = eventLabels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "ended:disconnected"), 1);
  EXPECT_EQ(m.status(), ConnectionStatus::disconnected);
  EXPECT_FALSE(m.statusTimerRunning());
}

// Pins down the limits of both tests. A plan has expired once its expiry is at or before now, and
// its traffic is used up once usage reaches the allowance. A plan id of 0, an expiry of 0, an
// allowance of 0 or a plan that is not loaded never blocks a connect.
TEST_F(ConnectionMixinTest, EntitlementTestsReadOnlyALoadedPlan) {
  // Whole seconds of the fixture's clock, the unit of the expiry. The rows at now and now + 1 rely
  // on that clock standing still during the loop.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // The LL suffix makes the product 64 bits wide, which the 500 GiB row needs.
  constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
  const struct {
    const char* name;
    std::optional<AccountUsage> usage;
    bool expired, exhausted;
  } cases[] = {
      {"not loaded", std::nullopt, false, false},
      {"plan 0 long past", AccountUsage{0, now - 86400, 0, 0}, false, false},
      {"never expires", AccountUsage{3, 0, 0, 0}, false, false},
      {"expires in a second", AccountUsage{3, now + 1, 0, 0}, false, false},
      {"expires now", AccountUsage{3, now, 0, 0}, true, false},
      {"no allowance", AccountUsage{3, 0, 500 * GiB, 0}, false, false},
      {"a byte left", AccountUsage{3, 0, 10 * GiB - 1, 10 * GiB}, false, false},
      {"used up", AccountUsage{3, 0, 10 * GiB, 10 * GiB}, false, true},
      {"both", AccountUsage{3, now - 1, 11 * GiB, 10 * GiB}, true, true},
  };
  ConnectionMixin& m = mixin();
  for (const auto& c : cases) {
    // The mixin is not rebuilt between rows, so both tests have to read the current usage on each
    // call instead of keeping an earlier answer.
    usage = c.usage;
    EXPECT_EQ(m.isSubscriptionExpired(), c.expired) << c.name;
    EXPECT_EQ(m.isTrafficExhausted(), c.exhausted) << c.name;
  }
}

// A switch counts as in place under any of three conditions: a TUN session is running, the
// transactional gate accepts the node, or an exclusive operation is pending on the tunnel. The
// table covers the first two and the queue is checked after it.
TEST_F(ConnectionMixinTest, AnInPlaceSwitchRunsWithoutTheConnectLimit) {
  bool gateAccepts = false;
  // The hook reads gateAccepts by reference, so each row can change the answer without building a
  // new mixin.
  moreSetup = [&gateAccepts](ConnectionMixinSetup& setup) {
    setup.hooks.transactionalGate = [&gateAccepts](const ServerNode&, RouteMode) { return gateAccepts; };
  };
  ConnectionMixin& m = mixin();
  const ServerNode node = mixinNode("hk-1");
  const struct {
    const char* name;
    TunnelMode mode;
    bool running, gate, inPlace;
  } cases[] = {
      {"idle", TunnelMode::systemProxy, false, false, false},
      {"system proxy, running", TunnelMode::systemProxy, true, false, false},
      {"tun, idle", TunnelMode::tun, false, false, false},
      {"tun, running", TunnelMode::tun, true, false, true},
      {"the egress gate accepts", TunnelMode::systemProxy, false, true, true},
  };
  for (const auto& c : cases) {
    storedMode = c.mode;
    mird().session.isRunning = c.running;
    gateAccepts = c.gate;
    EXPECT_EQ(m.isInPlaceSwitch(node, RouteMode::rule), c.inPlace) << c.name;
  }
  // All other reasons are switched off first, so the next true answer can come only from the
  // pending operation.
  mird().session.isRunning = false;
  storedMode = TunnelMode::systemProxy;
  gateAccepts = false;

  // An exclusive operation queued on the tunnel: the connect behind it is in place too.
  Completer<void> release;
  std::function<QCoro::Task<void>()> blocking = [&release]() -> QCoro::Task<void> {
    auto wait = release.future();
    co_await wait;
  };
  auto exclusive = begin(tunnel().runExclusive<void>(std::move(blocking)));
  EXPECT_GT(tunnel().exclusivePending(), 0);
  EXPECT_TRUE(m.isInPlaceSwitch(node, RouteMode::rule));
  release.complete();
  settle(std::move(exclusive));
  // The answer falls back as soon as the queue is empty; having been in place once leaves no
  // trace.
  EXPECT_FALSE(m.isInPlaceSwitch(node, RouteMode::rule));
}

}  // namespace
}  // namespace kq
