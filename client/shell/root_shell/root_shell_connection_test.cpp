/*
 * Drives a root shell over scripted parts and checks its connection side: the start-up's recovery
 * and tunnel check, the tray item, the gate before a connect, the restore of a pending TUN
 * reconnect, and the settings that restart a session. ConnectionFixture swaps in hooks that keep
 * the shell's callbacks and record its calls; start() builds a shell on them, and the tests then
 * fire the callbacks or finish the shell's tasks while the fixture's clock is moved by hand. Hooks
 * and tests share the fixture's fields, so a test sets up `stored`, the session or the scope
 * before the call that reads them.
 */
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/shell/root_shell/pending_tun_reconnect.h"
#include "client/shell/root_shell/testing/root_shell_fixture.h"

namespace kq {
namespace {

using namespace root_shell_test;
using R = ConnectivityResult;

// The hooks built here capture `this` and write into these fields, so a shell made from them may
// only run while the fixture lives. The suites below are aliases of this one type, which gives
// each group of tests its own name in the results.
struct ConnectionFixture : Fixture {
  int checkDone = 0;
  // The callback the shell handed over when it subscribed. It is empty before that and again after
  // the subscription is cancelled, so its truth value tells whether the shell is listening.
  std::function<void(std::vector<R>)> connectivityChanged;
  std::function<void(const std::string&)> connectivityError;
  // The pending TUN reconnect.
  std::optional<Json> stored;
  // Counts calls of the take hook, also those that give nothing back. That separates a restore
  // that stopped before the take (0) from one that took and found nothing (1).
  int takes = 0;
  // Makes the take hook move the login generation on before it asks whether the request is still
  // wanted, as a new sign-in during the wait would.
  bool scopeMovesDuringTake = false;
  std::vector<TunnelMode> storedModes;
  std::vector<bool> trayStates;
  std::function<void()> trayToggle;

  RootShellParts connectionParts() {
    RootShellParts p = parts();
    p.watchConnectivity = [this](std::function<void(std::vector<R>)> changed,
                                 std::function<void(const std::string&)> error) {
      connectivityChanged = std::move(changed);
      connectivityError = std::move(error);
      // Cancelling empties the change callback, which lets a test see that the released shell
      // stopped listening.
      return Subscription([this] { connectivityChanged = nullptr; });
    };
    p.takePendingTunReconnect = [this](std::function<bool()> stillWanted) -> QCoro::Task<std::optional<Json>> {
      ++takes;
      if (scopeMovesDuringTake) ++generation;
      // Asked before the exchange: a caller whose scope has moved on gets nothing, and the request
      // stays in `stored` for the next one.
      if (!stillWanted()) co_return std::nullopt;
      // Reads and clears in one step, so one request is handed out once at most; an empty `stored`
      // comes back as nullopt the same way.
      co_return std::exchange(stored, std::nullopt);
    };
    p.storeTunnelMode = [this](TunnelMode mode) -> QCoro::Task<void> {
      storedModes.push_back(mode);
      // The shell reads the mode in force from storedMode, so a later read sees what was just
      // stored.
      storedMode = mode;
      co_return;
    };
    p.initTray = [this](std::function<void()> toggle) { trayToggle = std::move(toggle); };
    p.trayTunnelState = [this](bool active) { trayStates.push_back(active); };
    return p;
  }
  // Sets the callbacks before initState(), so that nothing the start reports is missed, and then
  // drains the events so that the start-up's queued work has run when the caller looks. The
  // assignment builds the new shell before it destroys an old one; a test that starts twice
  // therefore resets `shell` in between.
  RootShell& start() {
    shell = std::make_unique<RootShell>(connectionParts());
    shell->onChanged = [this] { ++rebuilds; };
    shell->onInitialTunnelCheckDone = [this] { ++checkDone; };
    shell->initState();
    test::drainEvents();
    return *shell;
  }
  // Connects the shell's selected node through its own toggle.
  void connectShell() {
    finish(shell->connection().toggleConnection());
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // a shell that is not connected.
    ASSERT_EQ(shell->status(), ShellStatus::connected) << shell->statusText();
  }
  // Read at the moment of the call, so an argument made with it pins the generation and airport of
  // that moment, and a later move makes it differ.
  ShellWatchScope scope() const { return ShellWatchScope{generation, airport}; }
};

using RootShellTunnelStart = ConnectionFixture;

TEST_F(RootShellTunnelStart, TheStartUpRecoversTheDesktopNetworkChecksTheTunnelAndStartsTheForeground) {
  RootShell& s = start();
  EXPECT_EQ(proxy->calls, std::vector<std::string>{"recover"});
  EXPECT_TRUE(s.initialTunnelCheckDone());
  EXPECT_EQ(checkDone, 1);
  // The one report to the pool says false, as no tunnel was found.
  EXPECT_EQ(pool.scopes, std::vector<bool>{false});
  EXPECT_EQ(s.status(), ShellStatus::disconnected);

  // A session that still runs when the shell comes up is adopted.
  shell.reset();
  // Cleared so that the second start's report stands alone in the list.
  pool.scopes.clear();
  // Marked as running before the shell is built, so that the shell finds the session in its own
  // tunnel check instead of starting one.
  mird().session.isRunning = true;
  RootShell& adopting = start();
  EXPECT_EQ(adopting.status(), ShellStatus::connected);
  // Adopting has to start the status timer as well, not just show the state.
  EXPECT_TRUE(adopting.connection().statusTimerRunning());
  EXPECT_EQ(pool.scopes, std::vector<bool>{true});
}

// The restore of the proxy settings fails while the core still has a cleanup open. The shell must
// show that as a busy, disconnecting state with the reason as its text, and leave it without any
// call from the user once the cleanup is over.
TEST_F(RootShellTunnelStart, AFailedRecoveryWithACleanupPendingShowsItUntilTheCleanupSettles) {
  proxy->failRestore = true;
  tunnel();
  mird().setCleanupPending(true);
  RootShell& s = start();
  EXPECT_EQ(s.status(), ShellStatus::disconnecting);
  EXPECT_TRUE(s.busy());
  const std::string restoreFailed =
      "Previous Linux proxy settings could not be restored. Retry cleanup before connecting.";
  // The expected text goes through the same failureMessage() as the shown one, so the test does
  // not depend on how that method words or extends it.
  EXPECT_EQ(s.statusText(), s.connection().failureMessage(restoreFailed));
  // Only the last report counts here: with the cleanup still open the pool is told true, although
  // nothing is connected.
  EXPECT_EQ(pool.scopes.back(), true);
  // The check is done all the same: the foreground monitoring may start.
  EXPECT_TRUE(s.initialTunnelCheckDone());

  mird().setCleanupPending(false);
  // Nothing calls the shell between the flag's change and the checks; it has to notice the settled
  // cleanup by itself as the time passes.
  pass(100ms);
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(s.status(), ShellStatus::disconnected);
}

// Reports are compared with the one before. Two equal {wifi} lists give one change; {wifi, vpn}
// and then {ethernet} both differ from their predecessor, which makes 1 + 2 = 3.
TEST_F(RootShellTunnelStart, EqualConnectivityReportsAreOneChangeAndStreamErrorsAreLogged) {
  RootShell& s = start();
  ASSERT_TRUE(connectivityChanged);
  connectivityChanged({R::wifi});
  connectivityChanged({R::wifi});
  EXPECT_EQ(pool.networkChanges, 1);
  connectivityChanged({R::wifi, R::vpn});
  connectivityChanged({R::ethernet});
  EXPECT_EQ(pool.networkChanges, 3);
  connectivityError("backend gone");
  EXPECT_TRUE(logged(appLines, "[MobileReconnect] connectivity stream error: backend gone"));
  // Releasing the shell has to cancel its subscription, which shows in the emptied callback.
  s.release();
  EXPECT_FALSE(connectivityChanged);
}

using RootShellConnection = ConnectionFixture;

// Uses the tray callback for both directions: the same item connects when the shell is
// disconnected and disconnects when it is connected.
TEST_F(RootShellConnection, TheTrayItemConnectsTheSelectedNodeAndDisconnectsIt) {
  RootShell& s = start();
  ASSERT_TRUE(trayToggle);
  ASSERT_EQ(s.selectedNode()->name(), "a");
  trayToggle();
  // The tray callback returns nothing that could be awaited, so the test lets time pass for the
  // connect to run through.
  pass(1s);
  EXPECT_EQ(s.status(), ShellStatus::connected);
  EXPECT_EQ(starts, std::vector<std::string>{"a"});
  EXPECT_EQ(trayStates, std::vector<bool>{true});

  // Taken after the connect, so that account loads of the start-up are not counted as the
  // disconnect's.
  const int userLoads = users.info.calls;
  trayToggle();
  pass(1s);
  EXPECT_EQ(s.status(), ShellStatus::disconnected);
  EXPECT_EQ(disconnects, 1);
  // One report for each change of state: true for the connect, then false for the disconnect.
  EXPECT_EQ(trayStates, (std::vector<bool>{true, false}));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].node, "a");
  // The finished disconnect fetches the account data again.
  EXPECT_EQ(users.info.calls, userLoads + 1);
}

TEST_F(RootShellConnection, FailuresReachTheShellsToastsAndTheAccountUsageGatesTheConnect) {
  RootShell& s = start();
  // Scripts a failure for the next start; it is used up by the toggle below.
  startPlan.push_back(Start::fail);
  finish(s.connection().toggleConnection());
  EXPECT_EQ(s.status(), ShellStatus::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Diagnostic code"), std::string::npos) << errors[0];

  // A subscription that expired (as the shell loaded it) stops the connect before the core.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  subscriptionFetch.immediate = [now] {
    ShellSubscription sub;
    sub.planId = 1;
    // In seconds since the epoch and one minute in the past, so the subscription counts as expired
    // as soon as it is loaded.
    sub.expiresAt = now - 60;
    return sub;
  };
  // The gate judges by the subscription the shell holds, so the new answer has no effect until
  // this reload has finished.
  test::waitFor(s.reloadUserData());
  EXPECT_TRUE(s.connection().isSubscriptionExpired());
  finish(s.connection().toggleConnection());
  // Still the single start of the first, failed toggle: the second one ended at the gate and never
  // asked the core.
  EXPECT_EQ(starts.size(), 1u);
}

using RootShellPendingTunReconnect = ConnectionFixture;

// The request names "a", yet its address, protocol and port point to the second "b", and these win
// over the name. On the way "VLESS" matches whatever its case, "8443" is read as a number and "
// proxy_only " is trimmed.
TEST_F(RootShellPendingTunReconnect, MatchesTheNodeRestoresTheModesAndConnectsOnce) {
  subscriptions.fast.immediate = [] {
    std::vector<ServerNode> list = nodes({"a", "b"});
    // A second node called "b" that differs in its port, so only the port can tell the two apart.
    list.push_back(node("b", 8443));
    return FastLoadResult{list, false};
  };
  RootShell& s = start();
  stored = Json{{"address", "h-b.example"}, {"protocol", "VLESS"}, {"port", "8443"}, {"name", "a"},
                {"tunnelMode", " proxy_only "}, {"routeMode", "global"}};
  EXPECT_TRUE(finish(s.restorePendingTunReconnect(scope())));
  EXPECT_EQ(starts, std::vector<std::string>{"b"});
  // Proves that the node on port 8443 was chosen and not the first "b".
  EXPECT_EQ(s.selectedNode()->port(), 8443);
  // The stored mode is changed before the connect, so the reconnect already runs in the requested
  // mode.
  EXPECT_EQ(storedModes, std::vector<TunnelMode>{TunnelMode::proxyOnly});
  EXPECT_TRUE(logged(appLines, "[RootShell] Restored tunnelMode=proxy_only before reconnect"));
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::global);
  EXPECT_TRUE(logged(appLines, "[RootShell] Reconnecting pending TUN node: b"));
  // Once per shell.
  stored = Json{{"name", "a"}};
  EXPECT_FALSE(finish(s.restorePendingTunReconnect(scope())));
  // The first restore used up this shell's one attempt, so the second returns before it takes
  // anything and the count stays at 1.
  EXPECT_EQ(takes, 1);
}

// Goes through the reasons for not reconnecting. The first two are found before the take and leave
// the request stored; the other two are found after it, so an unknown node's request is gone.
TEST_F(RootShellPendingTunReconnect, SkipsOrDropsWhatItCannotHonour) {
  struct Case {
    const char* name;
    bool connectedShell;
    bool tunnelActive;
    std::optional<Json> request;
    // Whether the restore is expected to get as far as the take hook.
    bool taken;
    const char* line;
  };
  const Case cases[] = {
      {"shell connected", true, false, Json{{"name", "a"}}, false,
       "[RootShell] Skipping pending TUN reconnect because shell is already connecting/connected"},
      {"tunnel active", false, true, Json{{"name", "a"}}, false,
       "[RootShell] Skipping pending TUN reconnect because tunnel service is already connected"},
      {"nothing stored", false, false, std::nullopt, true, "[RootShell] No pending TUN reconnect request to restore"},
      {"unknown node", false, false, Json{{"address", "h-z.example"}, {"protocol", "vless"}, {"name", "z"}}, true,
       "[RootShell] Pending TUN reconnect node not found in current node list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and counter are shared by the cases, so each begins by clearing them.
    appLines.clear();
    takes = 0;
    RootShell& s = start();
    if (c.connectedShell) connectShell();
    // The connect above has recorded a start of its own; without this the check for no starts
    // would fail in the first case.
    starts.clear();
    // The engine runs while the shell has not heard of it.
    if (c.tunnelActive) mird().session.isRunning = true;
    stored = c.request;
    EXPECT_FALSE(finish(s.restorePendingTunReconnect(scope())));
    EXPECT_EQ(takes, c.taken ? 1 : 0);
    EXPECT_TRUE(logged(appLines, c.line));
    EXPECT_TRUE(starts.empty());
    // A skipped request stays stored for a later shell.
    EXPECT_EQ(stored.has_value(), !c.taken && c.request.has_value());
    // The session is ended and the engine's flag cleared before the shell goes, so that the next
    // case's start-up finds nothing to adopt.
    finish(s.connection().disconnectAndFinish());
    mird().session.isRunning = false;
    shell.reset();
  }
}

// The generation moves while the take is under way, so the scope passed in is out of date when the
// hook asks. A take refused like this must neither use up the request nor the shell's one attempt.
TEST_F(RootShellPendingTunReconnect, AScopeThatMovesOnDuringTheTakeLeavesTheRequestAndTheRestoreOpen) {
  RootShell& s = start();
  stored = Json{{"name", "a"}};
  scopeMovesDuringTake = true;
  EXPECT_FALSE(finish(s.restorePendingTunReconnect(scope())));
  EXPECT_TRUE(stored.has_value());
  // A refused take also yields nothing, but must not be reported as an empty store.
  EXPECT_FALSE(logged(appLines, "[RootShell] No pending TUN reconnect request to restore"));
  // The same shell under the new sign-in: the request is honoured now.
  scopeMovesDuringTake = false;
  EXPECT_TRUE(finish(s.restorePendingTunReconnect(scope())));
  EXPECT_EQ(starts, std::vector<std::string>{"a"});
}

// Runs the whole start-up instead of calling the restore directly: the node list loads, the
// durable node restore gets it, the watch hands out a scope, and with that scope the pending
// request is honoured.
TEST_F(RootShellPendingTunReconnect, RunsAfterTheDurableNodeRestoreWhenTheEntitlementWatchStarts) {
  stored = Json{{"name", "b"}};
  std::vector<std::size_t> restoredLists;
  RootShellParts p = connectionParts();
  p.restoreDurableNode = [&](std::vector<ServerNode> list) -> QCoro::Task<bool> {
    restoredLists.push_back(list.size());
    // A restore that reports success opens the way for the pending reconnect; without this part
    // the start-up logs it as skipped.
    co_return true;
  };
  // Hands out the current scope at once, in place of a real watch over the panel.
  p.startEntitlementWatch = [this]() -> QCoro::Task<std::optional<ShellWatchScope>> { co_return scope(); };
  shell = std::make_unique<RootShell>(std::move(p));
  shell->initState();
  pass(2s);
  // The restore ran once and was given the loaded list of two nodes.
  EXPECT_EQ(restoredLists, std::vector<std::size_t>{2});
  EXPECT_EQ(starts, std::vector<std::string>{"b"});
  EXPECT_FALSE(logged(appLines, "[RootShell] Pending reconnect skipped"));
}

using RootShellSettingsHandlers = ConnectionFixture;

TEST_F(RootShellSettingsHandlers, ATunnelModeChangeIsStoredAndReconnectsARunningConnectionExplicitly) {
  RootShell& s = start();
  // The same mode: nothing.
  finish(s.changeTunnelMode(TunnelMode::systemProxy));
  // Choosing the mode already in force ends before the store is reached.
  EXPECT_TRUE(storedModes.empty());
  // Disconnected: stored, no connect.
  finish(s.changeTunnelMode(TunnelMode::proxyOnly));
  EXPECT_EQ(storedModes, std::vector<TunnelMode>{TunnelMode::proxyOnly});
  EXPECT_TRUE(starts.empty());
  // Connected: the selected node again, as the user's own connect.
  connectShell();
  // Cleared so that the first event left is the reconnect's and not that of the connect above.
  events.clear();
  finish(s.changeTunnelMode(TunnelMode::systemProxy));
  EXPECT_EQ(starts, (std::vector<std::string>{"a", "a"}));
  ASSERT_FALSE(events.empty());
  // Counts as the user's own connect, unlike the restart for new proxy ports, which is labelled
  // automatic.
  EXPECT_EQ(eventLabels().front(), "start:explicit_connect");
}

TEST_F(RootShellSettingsHandlers, RuleModeGivesWayUnderTunAndComesBackWithTheSystemProxy) {
  // The scripted core has no TUN rule routing.
  RootShell& s = start();
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::rule);
  finish(s.changeTunnelMode(TunnelMode::tun));
  // Rule mode cannot be honoured under TUN here, so the mode in force becomes global while the
  // stored choice stays.
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::global);
  finish(s.changeTunnelMode(TunnelMode::systemProxy));
  // Taken from the stored choice, so the user does not have to pick rule mode again.
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::rule);
  EXPECT_EQ(storedRoute, "rule");  // giving way stores nothing
}

// The restart has three steps: it ends the session, pauses, and connects the same node again. The
// test stops in the pause to check that the shell then looks like one the user disconnected.
TEST_F(RootShellSettingsHandlers, ProxyPortRestartEndsTheSessionPausesAndReconnects) {
  RootShell& s = start();
  // Not connected: nothing.
  finish(s.applyLocalProxyPorts());
  EXPECT_TRUE(infos.empty());

  connectShell();
  pass(2s);
  events.clear();
  // Runs up to the pause and leaves the task open there; the checks that follow see the state in
  // between.
  auto restart = begin(s.applyLocalProxyPorts());
  EXPECT_EQ(infos, std::vector<std::string>{"Restarting connection to apply proxy ports..."});
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(s.status(), ShellStatus::disconnected);
  EXPECT_EQ(s.statusText(), "Disconnected");
  EXPECT_FALSE(s.connection().statusTimerRunning());
  // The ended session is in the history, and the engine's stop was no unexpected one.
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(eventLabels(), std::vector<std::string>{"ended:disconnected"});
  // At 199 ms the pause is not over yet, so the only start is still the first one.
  clock.advance(199ms);
  test::drainEvents();
  EXPECT_EQ(starts.size(), 1u);
  settle(std::move(restart));
  EXPECT_EQ(starts, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(s.status(), ShellStatus::connected);
  EXPECT_EQ(eventLabels()[1], "start:automatic_connect");
}

// Each setter has to wait for its store. The language store is held open to show that the notice
// comes after the storing and not with the tap, and a second store ends after the shell was
// released to show that no notice comes at all.
TEST_F(RootShellSettingsHandlers, SwitchesAndTheLanguageWaitForTheirStoreAndTheLanguageIsConfirmedWhileShown) {
  std::vector<std::string> stored;
  Completer<void> languageStored;
  RootShellParts p = connectionParts();
  p.storeKillSwitch = [&](bool on) -> QCoro::Task<void> {
    stored.push_back(std::string("kill switch ") + (on ? "on" : "off"));
    co_return;
  };
  p.storeNotifications = [&](bool on) -> QCoro::Task<void> {
    stored.push_back(std::string("notifications ") + (on ? "on" : "off"));
    co_return;
  };
  p.storeLanguage = [&](std::string code) -> QCoro::Task<void> {
    stored.push_back("language " + code);
    SharedTask<void> done = languageStored.future();
    co_await done.get();
  };
  shell = std::make_unique<RootShell>(std::move(p));
  shell->initState();
  finish(shell->onKillSwitchChanged(true));
  finish(shell->onNotificationsChanged(false));
  auto language = begin(shell->onLanguageChanged("zh_TW"));
  // The setter is still waiting for the open store, so there is no notice yet either.
  EXPECT_FALSE(language.done());
  EXPECT_TRUE(successes.empty());
  languageStored.complete();
  settle(std::move(language));
  EXPECT_EQ(stored, (std::vector<std::string>{"kill switch on", "notifications off", "language zh_TW"}));
  EXPECT_EQ(successes, std::vector<std::string>{"Language set to: zh_TW"});

  // No store: the choice fails instead of passing for stored.
  const std::string refused = "Auto-connect cannot be stored in this build";
  try {
    finish(shell->onAutoConnectChanged(true));
    // Reached only if the call above did not throw, which would mean that a choice nobody kept was
    // reported as stored.
    ADD_FAILURE() << "stored without a store";
  } catch (const UnimplementedError& e) {
    EXPECT_EQ(e.message(), refused);
  }

  // A store that ends after the shell went: no notice.
  Completer<void> late;
  RootShellParts q = connectionParts();
  q.storeLanguage = [&](std::string) -> QCoro::Task<void> {
    SharedTask<void> done = late.future();
    co_await done.get();
  };
  shell = std::make_unique<RootShell>(std::move(q));
  shell->initState();
  auto gone = begin(shell->onLanguageChanged("ar"));
  // The shell object still exists but is released while its store is open; the rest of the setter
  // must see that when it goes on.
  shell->release();
  late.complete();
  settle(std::move(gone));
  // Still the one notice for "zh_TW"; the late "ar" added none.
  EXPECT_EQ(successes.size(), 1u);
}

// Reads requests field by field, where one bad field leaves the others usable. " 8443 " is trimmed
// to 8443, while "44x", 70000 (above the highest port, 65535) and true give no port. "system"
// means the system proxy, "GLOBAL" is no route mode because the case counts, and a request that is
// an array has no fields at all.
TEST(PendingTunReconnectRequestTest, ReadsEachFieldAndCountsWrongTypesAsAbsent) {
  struct Case {
    Json request;
    std::optional<int> port;
    std::optional<TunnelMode> tunnelMode;
    std::optional<RouteMode> routeMode;
  };
  const Case cases[] = {
      {Json{{"port", 443}, {"tunnelMode", "proxy_only"}, {"routeMode", "rule"}}, 443, TunnelMode::proxyOnly,
       RouteMode::rule},
      {Json{{"port", " 8443 "}, {"tunnelMode", "tun"}}, 8443, TunnelMode::tun, std::nullopt},
      {Json{{"port", "44x"}, {"tunnelMode", "system"}, {"routeMode", "GLOBAL"}}, std::nullopt, TunnelMode::systemProxy,
       std::nullopt},
      {Json{{"port", 70000}, {"tunnelMode", "  "}}, std::nullopt, std::nullopt, std::nullopt},
      {Json{{"port", true}, {"tunnelMode", 3}, {"address", 7}}, std::nullopt, std::nullopt, std::nullopt},
      {Json::array({1, 2}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const PendingTunReconnectRequest r = readPendingTunReconnect(c.request);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.tunnelMode, c.tunnelMode);
    EXPECT_EQ(r.routeMode, c.routeMode);
  }
  // Empty fields name no node, even one with an empty name.
  std::vector<ServerNode> list{ServerNode("h.example", "", 443, "vless", Json::object(), "u")};
  EXPECT_EQ(findPendingTunNode(list, readPendingTunReconnect(Json::object())), nullptr);
}

}  // namespace
}  // namespace kq
