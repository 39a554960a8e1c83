#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/shell/root_shell/pending_tun_reconnect.h"
#include "client/shell/root_shell/testing/root_shell_fixture.h"

namespace kq {
namespace {

using namespace root_shell_test;
using R = ConnectivityResult;

struct RecordingPool : UnavailableEntryPool {
  int networkChanges = 0;
  std::vector<bool> scopes;
  void setScope(bool scoped) override { scopes.push_back(scoped); }
  void onNetworkChange() override { ++networkChanges; }
};

struct ConnectionFixture : Fixture {
  RecordingPool pool;
  ObservableValue<bool> cleanupPending{false};
  std::optional<std::string> coreError;
  std::exception_ptr recoveryError;
  int statusChecks = 0;
  int checkDone = 0;
  std::function<void(std::vector<R>)> connectivityChanged;
  std::function<void(const std::string&)> connectivityError;
  // The pending TUN reconnect.
  std::optional<Json> stored;
  int takes = 0;
  bool scopeMovesDuringTake = false;
  std::vector<std::string> connected;
  std::vector<bool> explicitConnects;
  std::exception_ptr connectError;
  std::vector<TunnelMode> storedModes;
  std::vector<std::string> sessionEnds;
  int histories = 0, statusTimerCancels = 0;
  std::function<void()> trayToggle;

  RootShellParts connectionParts() {
    RootShellParts p = parts();
    p.entryPool = &pool;
    p.cleanupPendingStream = &cleanupPending;
    p.lastCoreError = [this] { return coreError; };
    p.connectFailureMessage = [](const std::string& detail) { return "Connection failed: " + detail; };
    p.recoverDesktopNetwork = [this]() -> QCoro::Task<void> {
      if (recoveryError) std::rethrow_exception(recoveryError);
      co_return;
    };
    p.initialStatusCheck = [this]() -> QCoro::Task<void> {
      ++statusChecks;
      co_return;
    };
    p.watchConnectivity = [this](std::function<void(std::vector<R>)> changed,
                                 std::function<void(const std::string&)> error) {
      connectivityChanged = std::move(changed);
      connectivityError = std::move(error);
      return Subscription([this] { connectivityChanged = nullptr; });
    };
    p.takePendingTunReconnect = [this](std::function<bool()> stillWanted) -> QCoro::Task<std::optional<Json>> {
      ++takes;
      if (scopeMovesDuringTake) ++generation;
      if (!stillWanted()) co_return std::nullopt;
      co_return std::exchange(stored, std::nullopt);
    };
    p.storeTunnelMode = [this](TunnelMode mode) -> QCoro::Task<void> {
      storedModes.push_back(mode);
      tunnelMode = mode;
      co_return;
    };
    p.connectNode = [this](ServerNode n, bool explicitConnect) -> QCoro::Task<void> {
      connected.push_back(n.name());
      explicitConnects.push_back(explicitConnect);
      if (connectError) std::rethrow_exception(connectError);
      co_return;
    };
    p.recordHistory = [this]() -> QCoro::Task<void> {
      ++histories;
      co_return;
    };
    p.cancelStatusTimer = [this] { ++statusTimerCancels; };
    p.recordSessionEnded = [this](const std::string& reason) { sessionEnds.push_back(reason); };
    p.initTray = [this](std::function<void()> toggle) { trayToggle = std::move(toggle); };
    return p;
  }
  RootShell& start() {
    shell = std::make_unique<RootShell>(connectionParts());
    shell->onChanged = [this] { ++rebuilds; };
    shell->onInitialTunnelCheckDone = [this] { ++checkDone; };
    shell->initState();
    test::drainEvents();
    return *shell;
  }
  ShellWatchScope scope() const { return ShellWatchScope{generation, airport}; }
};

using RootShellTunnelStart = ConnectionFixture;

TEST_F(RootShellTunnelStart, CleanRecoveryChecksTheTunnelAndStartsTheForeground) {
  RootShell& s = start();
  EXPECT_EQ(statusChecks, 1);
  EXPECT_TRUE(s.initialTunnelCheckDone());
  EXPECT_EQ(checkDone, 1);
  EXPECT_TRUE(pool.scopes.empty());
  EXPECT_FALSE(s.cleanupPendingShown());
}

TEST_F(RootShellTunnelStart, FailedRecoveryWithACleanupPendingShowsItAndScopesThePool) {
  struct Case {
    std::optional<std::string> coreError;
    const char* statusText;
  };
  for (const Case& c : {Case{"Previous Linux proxy settings could not be restored. Retry cleanup before connecting.",
                             "Connection failed: Previous Linux proxy settings could not be restored. Retry cleanup "
                             "before connecting."},
                        Case{std::nullopt, "Connection failed: StateError: proxy restore refused"}}) {
    pool.scopes.clear();
    coreError = c.coreError;
    recoveryError = std::make_exception_ptr(StateError("proxy restore refused"));
    cleanupPending.set(true);
    RootShell& s = start();
    EXPECT_EQ(statusChecks, 0);
    EXPECT_TRUE(s.cleanupPendingShown());
    EXPECT_EQ(s.status(), ShellStatus::disconnecting);
    EXPECT_TRUE(s.busy());
    EXPECT_EQ(s.statusText(), c.statusText);
    EXPECT_EQ(pool.scopes, std::vector<bool>{true});
    // The check is done all the same: the foreground monitoring may start.
    EXPECT_TRUE(s.initialTunnelCheckDone());

    // The cleanup settles: the controls show the tunnel disconnected.
    cleanupPending.set(false);
    EXPECT_FALSE(s.cleanupPendingShown());
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.status(), ShellStatus::disconnected);
    shell.reset();
  }
}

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
  s.release();
  EXPECT_FALSE(connectivityChanged);
}

using RootShellConnectionPresentation = ConnectionFixture;

TEST_F(RootShellConnectionPresentation, FinishedDisconnectEndsTheSessionUnlessACleanupIsRetained) {
  RootShell& s = start();
  s.showConnected();
  cleanupPending.set(true);
  test::waitFor(s.finishDisconnect());
  EXPECT_EQ(histories, 1);
  EXPECT_EQ(statusTimerCancels, 1);
  EXPECT_TRUE(sessionEnds.empty());
  EXPECT_EQ(s.status(), ShellStatus::disconnecting);

  cleanupPending.set(false);
  s.showConnected();
  const int userLoads = users.info.calls;
  test::waitFor(s.finishDisconnect());
  EXPECT_EQ(sessionEnds, std::vector<std::string>{"disconnected"});
  EXPECT_EQ(s.status(), ShellStatus::disconnected);
  test::drainEvents();
  EXPECT_EQ(users.info.calls, userLoads + 1);
}

TEST_F(RootShellConnectionPresentation, FailureTextPrefersTheCoresLastErrorAndTrayToggleFailuresAreShown) {
  RootShell& s = start();
  const auto message = [](const std::string& detail) { return "Failed: " + detail; };
  const auto error = std::make_exception_ptr(StateError("dial tcp: refused"));
  s.showConnectFailure(message, error);
  EXPECT_EQ(s.statusText(), "Failed: StateError: dial tcp: refused");
  coreError = "core: outbound p0 unreachable";
  s.showConnectFailure(message, error);
  EXPECT_EQ(s.statusText(), "Failed: core: outbound p0 unreachable");

  // Connecting from the shell is not built: the tray's item says so rather than doing nothing.
  ASSERT_TRUE(trayToggle);
  trayToggle();
  test::drainEvents();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("not available"), std::string::npos);
}

using RootShellPendingTunReconnect = ConnectionFixture;

TEST_F(RootShellPendingTunReconnect, MatchesTheNodeRestoresTheModesAndConnectsOnce) {
  subscriptions.fast.immediate = [] {
    std::vector<ServerNode> list = nodes({"a", "b"});
    list.push_back(node("b", 8443));
    return FastLoadResult{list, false};
  };
  RootShell& s = start();
  stored = Json{{"address", "h-b.example"}, {"protocol", "VLESS"}, {"port", "8443"}, {"name", "a"},
                {"tunnelMode", " tun "}, {"routeMode", "global"}};
  EXPECT_TRUE(test::waitFor(s.restorePendingTunReconnect(scope())));
  EXPECT_EQ(connected, std::vector<std::string>{"b"});
  EXPECT_EQ(s.selectedNode()->port(), 8443);
  EXPECT_EQ(storedModes, std::vector<TunnelMode>{TunnelMode::tun});
  EXPECT_TRUE(logged(appLines, "[RootShell] Restored tunnelMode=tun before reconnect"));
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::global);
  EXPECT_TRUE(logged(appLines, "[RootShell] Reconnecting pending TUN node: b"));
  // Once per shell.
  stored = Json{{"name", "a"}};
  EXPECT_FALSE(test::waitFor(s.restorePendingTunReconnect(scope())));
  EXPECT_EQ(takes, 1);
}

TEST_F(RootShellPendingTunReconnect, SkipsOrDropsWhatItCannotHonour) {
  struct Case {
    const char* name;
    bool connectedShell;
    bool tunnelActive;
    std::optional<Json> request;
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
    appLines.clear();
    takes = 0;
    connected.clear();
    active.immediate = [c] { return c.tunnelActive; };
    RootShell& s = start();
    if (c.connectedShell) s.showConnected();
    stored = c.request;
    EXPECT_FALSE(test::waitFor(s.restorePendingTunReconnect(scope())));
    EXPECT_EQ(takes, c.taken ? 1 : 0);
    EXPECT_TRUE(logged(appLines, c.line));
    EXPECT_TRUE(connected.empty());
    // A skipped request stays stored for a later shell.
    EXPECT_EQ(stored.has_value(), !c.taken && c.request.has_value());
    shell.reset();
  }
}

TEST_F(RootShellPendingTunReconnect, AScopeThatMovesOnDuringTheTakeLeavesTheRequestAndTheRestoreOpen) {
  RootShell& s = start();
  stored = Json{{"name", "a"}};
  scopeMovesDuringTake = true;
  EXPECT_FALSE(test::waitFor(s.restorePendingTunReconnect(scope())));
  EXPECT_TRUE(stored.has_value());
  EXPECT_FALSE(logged(appLines, "[RootShell] No pending TUN reconnect request to restore"));
  // The same shell under the new sign-in: the request is honoured now.
  scopeMovesDuringTake = false;
  EXPECT_TRUE(test::waitFor(s.restorePendingTunReconnect(scope())));
  EXPECT_EQ(connected, std::vector<std::string>{"a"});
}

TEST_F(RootShellPendingTunReconnect, RunsAfterTheDurableNodeRestoreWhenTheEntitlementWatchStarts) {
  stored = Json{{"name", "b"}};
  std::vector<std::size_t> restoredLists;
  RootShellParts p = connectionParts();
  p.restoreDurableNode = [&](std::vector<ServerNode> list) -> QCoro::Task<bool> {
    restoredLists.push_back(list.size());
    co_return true;
  };
  p.startEntitlementWatch = [this] { return std::optional<ShellWatchScope>(scope()); };
  shell = std::make_unique<RootShell>(std::move(p));
  shell->initState();
  test::drainEvents();
  EXPECT_EQ(restoredLists, std::vector<std::size_t>{2});
  EXPECT_EQ(connected, std::vector<std::string>{"b"});
  EXPECT_FALSE(logged(appLines, "[RootShell] Pending reconnect skipped"));
}

using RootShellSettingsHandlers = ConnectionFixture;

TEST_F(RootShellSettingsHandlers, ATunnelModeChangeIsStoredAndReconnectsARunningConnectionExplicitly) {
  RootShell& s = start();
  // The same mode: nothing.
  test::waitFor(s.changeTunnelMode(TunnelMode::systemProxy));
  EXPECT_TRUE(storedModes.empty());
  // Disconnected: stored, no connect.
  test::waitFor(s.changeTunnelMode(TunnelMode::proxyOnly));
  EXPECT_EQ(storedModes, std::vector<TunnelMode>{TunnelMode::proxyOnly});
  EXPECT_TRUE(connected.empty());
  // Connected: the selected node again, as the user's own connect.
  s.showConnected();
  test::waitFor(s.changeTunnelMode(TunnelMode::systemProxy));
  EXPECT_EQ(connected, std::vector<std::string>{"a"});
  EXPECT_EQ(explicitConnects, std::vector<bool>{true});
}

TEST_F(RootShellSettingsHandlers, ProxyPortRestartDisconnectsPausesAndReconnectsOrShowsTheFailure) {
  RootShell& s = start();
  // Not connected: nothing.
  test::waitFor(s.applyLocalProxyPorts());
  EXPECT_TRUE(infos.empty());

  s.showConnected();
  const int disconnects = disconnect.calls;
  auto restart = s.applyLocalProxyPorts();
  test::drainEvents();
  EXPECT_EQ(infos, std::vector<std::string>{"Restarting connection to apply proxy ports..."});
  EXPECT_EQ(disconnect.calls, disconnects + 1);
  EXPECT_EQ(statusTimerCancels, 1);
  EXPECT_EQ(s.status(), ShellStatus::disconnected);
  EXPECT_EQ(s.statusText(), "Disconnected");
  clock.advance(199ms);
  EXPECT_TRUE(connected.empty());
  clock.advance(1ms);
  test::waitFor(std::move(restart));
  EXPECT_EQ(connected, std::vector<std::string>{"a"});
  EXPECT_EQ(explicitConnects, std::vector<bool>{false});

  s.showConnected();
  connectError = std::make_exception_ptr(StateError("port 21081 is in use"));
  auto failing = s.applyLocalProxyPorts();
  clock.advance(200ms);
  test::waitFor(std::move(failing));
  EXPECT_EQ(errors, std::vector<std::string>{"Failed to apply proxy ports: StateError: port 21081 is in use"});
}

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
