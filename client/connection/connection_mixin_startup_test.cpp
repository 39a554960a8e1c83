// The shell following the engine without the user: start-up adoption and recovery, the recovering
// flag's automatic reconnect, an unexpected stop, the pending TUN reconnect record, and the
// route-mode switch.
#include <gtest/gtest.h>

#include "client/connection/connection_mixin_fixture.h"
#include "client/connection/records/connect_failure_kinds.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::ConnectionMixinFixture;
using test::drainEvents;
using test::mixinNode;
using Start = ConnectionMixinFixture::Start;

class ConnectionMixinStartupTest : public ConnectionMixinFixture {};

// The session fields are set without touching the running notifier, so runStartup() has to find
// the session by asking the tunnel.
TEST_F(ConnectionMixinStartupTest, StartUpAdoptsARunningEngine) {
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("hk-1"));
  mird().session.isRunning = true;
  mird().session.activeNode = mixinNode("hk-1");
  finish(m.runStartup());
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  EXPECT_EQ(m.statusText(), "Connected");
  EXPECT_TRUE(m.connectedSince());
  EXPECT_TRUE(m.statusTimerRunning());
  EXPECT_EQ(eventLabels(), (std::vector<std::string>{"start:restored_existing_session", "connected:restored_existing_session"}));
  ASSERT_TRUE(intents.active());
  // The claim made during adoption shows in the registry's copy of the intent.
  EXPECT_TRUE(intents.active()->claimedAt);
  EXPECT_EQ(pool.scopes.back(), true);

  // A second check finds the session adopted and records nothing more.
  finish(m.checkInitialTunnelState());
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ConnectionMixinStartupTest, StartUpWithTheEngineGoneEndsTheShownSession) {
  ConnectionMixin& m = mixin();
  connectedTo("hk-1");
  // Three steps of 1000 ms give the session its length, read back below as a duration of 3
  // seconds.
  pass(3000ms, 1000ms);
  mird().session.isRunning = false;  // gone without a running-flag event
  finish(m.checkInitialTunnelState());
  EXPECT_EQ(m.status(), ConnectionStatus::disconnected);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].durationSeconds, 3);
  EXPECT_EQ(eventLabels().back(), "ended:status_check_disconnected");
}

// A pending cleanup ends the check before the engine is asked, so the cleanup is shown as a busy
// disconnect and no session event is recorded.
TEST_F(ConnectionMixinStartupTest, StartUpWithACleanupPendingShowsTheCleanupAndScopesThePool) {
  ConnectionMixin& m = mixin();
  mird().setCleanupPending(true);
  // Drops the settings made while building the mixin and raising the flag, so the last entry below
  // comes from the check itself.
  pool.scopes.clear();
  finish(m.checkInitialTunnelState());
  EXPECT_EQ(m.status(), ConnectionStatus::disconnecting);
  EXPECT_TRUE(m.busy());
  ASSERT_FALSE(pool.scopes.empty());
  EXPECT_TRUE(pool.scopes.back());
  EXPECT_TRUE(events.empty());
}

// Both cases run alike up to the end of the recovery: connected for 2 s, recovery begins, the
// engine stops. Only the engine's state at the moment the recovering flag falls differs, and it
// decides between going on and ending.
TEST_F(ConnectionMixinStartupTest, TheRecoveringFlagShowsConnectingAndTheEngineDecidesTheEnd) {
  struct Case {
    const char* name;
    bool engineBack;
    ConnectionStatus status;
    const char* ended;  // the session-ended label, or ""
  };
  for (const Case& c : {Case{"reconnected", true, ConnectionStatus::connected, ""},
                        Case{"gave up", false, ConnectionStatus::disconnected, "auto_reconnect_failed"}}) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh tunnel and mixin. Events and history belong to the fixture and would
    // carry over from the case before, so they are cleared by hand.
    TearDown();
    events.clear();
    history.clear();
    ConnectionMixin& m = mixin();
    connectedTo("hk-1");
    pass(2000ms, 1000ms);

    mird().setRecovering(true);
    EXPECT_EQ(m.status(), ConnectionStatus::connecting);
    EXPECT_TRUE(m.busy());
    EXPECT_FALSE(m.statusTimerRunning());
    // The engine's flag drops while recovering: still connecting, not a disconnect.
    mird().session.isRunning = false;
    mird().runningNotifier.set(false);
    EXPECT_EQ(m.status(), ConnectionStatus::connecting);
    EXPECT_TRUE(presenter.notifications.empty());

    if (c.engineBack) {
      mird().session.isRunning = true;
      mird().runningNotifier.set(true);  // busy: left to the recovering flag
    }
    // The mixin now asks the tunnel whether it is active, so the engine's state has to be in place
    // before the flag falls.
    mird().setRecovering(false);
    drainEvents();
    EXPECT_EQ(m.status(), c.status) << m.statusText();
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.recoveringShown());
    EXPECT_EQ(m.statusTimerRunning(), c.engineBack);
    if (*c.ended) {
      EXPECT_EQ(eventLabels().back(), std::string("ended:") + c.ended);
      ASSERT_EQ(history.size(), 1u);
      // The 2 seconds are those passed before the recovery; no fake time moves after it.
      EXPECT_EQ(history[0].durationSeconds, 2);
      EXPECT_EQ(m.uptimeSeconds(), 0);
    } else {
      EXPECT_EQ(eventLabels().back(), "connected:connected");
      EXPECT_TRUE(history.empty());
      EXPECT_TRUE(m.connectedSince());  // the session goes on
    }
  }
}

TEST_F(ConnectionMixinStartupTest, AnUnexpectedStopWhileHiddenNotifiesAndEndsTheSession) {
  ConnectionMixin& m = mixin();
  connectedTo("hk-1");
  // Takes the stop out of the settle window after the connect result; inside it the mixin would
  // leave the status alone.
  pass(2000ms, 1000ms);
  presenter.visible = false;
  mird().session.isRunning = false;
  mird().runningNotifier.set(false);
  drainEvents();
  // An ASSERT, since the next line indexes the first notification.
  ASSERT_EQ(presenter.notifications.size(), 1u);
  EXPECT_EQ(presenter.notifications[0][1], "VPN disconnected");
  EXPECT_TRUE(crumb("notify unexpected_disconnect while hidden"));
  EXPECT_TRUE(crumb("tunnel disconnected"));
  EXPECT_EQ(presenter.trayStates.back(), false);
  EXPECT_EQ(m.status(), ConnectionStatus::disconnected);
  EXPECT_FALSE(m.statusTimerRunning());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(eventLabels().back(), "ended:unexpected_disconnect");

  // A notification that cannot be shown is logged and goes no further.
  TearDown();
  events.clear();
  ConnectionMixin& again = mixin();
  connectedTo("hk-2");
  pass(1000ms);
  presenter.visible = false;
  // The presenter now throws. The disconnected status below shows that unexpectedDisconnect()
  // carries on past the failed notification.
  presenter.notificationFails = true;
  mird().session.isRunning = false;
  mird().runningNotifier.set(false);
  EXPECT_EQ(logged("[ConnectionMixin] Failed to deliver unexpected-disconnect toast: "), 1u);
  EXPECT_EQ(again.status(), ConnectionStatus::disconnected);
}

TEST_F(ConnectionMixinStartupTest, AFlagChangeRightAfterAConnectResultIsLeftToTheConnect) {
  ConnectionMixin& m = mixin();
  connectedTo("hk-1");
  // Still inside the settle window, so the drop that follows does not reach the status: it stays
  // connected while the pool and the tray already read false.
  pass(300ms);
  mird().session.isRunning = false;
  mird().runningNotifier.set(false);
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  EXPECT_EQ(pool.scopes.back(), false);  // the pool follows anyway
  EXPECT_EQ(presenter.trayStates.back(), false);
  EXPECT_TRUE(history.empty());

  // A session that comes up without the shell's connect is adopted.
  pass(1000ms);
  // The status is connected already, so this change reaches only the pool, the breadcrumbs and the
  // tray. The fresh mixin below starts from disconnected and shows the adoption.
  mird().runningNotifier.set(true);
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  TearDown();
  events.clear();
  // A new mixin has no connect result yet, so no settle window stands in the way. It has no
  // selected node either; the running flag alone brings it to connected.
  ConnectionMixin& fresh = mixin();
  mird().session.isRunning = true;
  mird().runningNotifier.set(true);
  EXPECT_EQ(fresh.status(), ConnectionStatus::connected);
  EXPECT_TRUE(fresh.statusTimerRunning());
}

TEST_F(ConnectionMixinStartupTest, AFailedStartUpRecoveryShowsTheRestoreMessageAndSkipsTheCheck) {
  ConnectionMixin& m = mixin();
  m.selectNode(mixinNode("hk-1"));
  mird().session.isRunning = true;  // would be adopted by the check
  proxy->failRestore = true;        // the proxy restore fails and leaves a cleanup pending
  // Only settings made during runStartup() are to count for the check on the pool at the end.
  pool.scopes.clear();
  finish(m.runStartup());
  EXPECT_EQ(logged("[RootShell] Desktop network recovery failed: "), 1u);
  EXPECT_EQ(m.status(), ConnectionStatus::disconnecting);
  EXPECT_TRUE(m.busy());
  static const AppLocalizationsEn english;
  ASSERT_TRUE(mird().session.lastErrorMessage);
  EXPECT_EQ(*mird().session.lastErrorMessage,
            "Previous Linux proxy settings could not be restored. Retry cleanup before connecting.");
  // The core's message is put through the same mapping as on display, since runStartup() shows the
  // mapped failure text and not the raw one.
  EXPECT_EQ(m.statusText(), connectionFailureMessage(english, *mird().session.lastErrorMessage));
  EXPECT_TRUE(events.empty());  // no adoption
  ASSERT_FALSE(pool.scopes.empty());
  EXPECT_TRUE(pool.scopes.back());
}

TEST_F(ConnectionMixinStartupTest, TheRouteSwitchGatesRuleModeUnderTunAndReconnects) {
  ConnectionMixin& m = mixin();
  connectedTo("hk-1");
  // Later counts are taken relative to the connect already made, so each step reads as one start
  // more or none.
  const std::size_t startsBefore = starts.size();

  m.switchRouteMode(RouteMode::global);
  drainEvents();
  EXPECT_EQ(m.routeMode(), RouteMode::global);
  EXPECT_EQ(storedRoute, "global");
  pass(1000ms);  // the reconnect runs without being awaited
  EXPECT_EQ(starts.size(), startsBefore + 1);
  EXPECT_EQ(m.status(), ConnectionStatus::connected);
  EXPECT_EQ(m.statusText(), "Connected hk-1 (Global)");

  // The mode already shown: nothing.
  m.switchRouteMode(RouteMode::global);
  // A reconnect would run unawaited, so time has to pass before an unchanged count proves that
  // none was started.
  pass(1000ms);
  EXPECT_EQ(starts.size(), startsBefore + 1);

  // TUN without a capability answer: rule is refused with the info toast, no reconnect.
  storedMode = TunnelMode::tun;
  m.switchRouteMode(RouteMode::rule);
  pass(1000ms);
  EXPECT_EQ(m.routeMode(), RouteMode::global);
  EXPECT_EQ(storedRoute, "global");
  ASSERT_FALSE(presenter.toasts.empty());
  EXPECT_EQ(presenter.toasts.back().kind, ConnectionToast::info);
  EXPECT_EQ(presenter.toasts.back().text, "当前内核不支持 TUN 规则模式，请更新客户端后重试");
  EXPECT_EQ(starts.size(), startsBefore + 1);
}

// Holds the capability answer back to show both sides of it: rule mode is refused while the probe
// is open and accepted once it has said yes.
TEST_F(ConnectionMixinStartupTest, AProbeThatSaysYesLetsRuleModeRunUnderTun) {
  auto answer = std::make_shared<Completer<bool>>();
  // Set before the first mixin() call, as the hook is only taken over while the mixin is built.
  // The completer is shared, so the test and the probe's closure both keep it alive.
  moreSetup = [answer](ConnectionMixinSetup& setup) {
    setup.hooks.probeTunRuleRouting = [answer]() -> QCoro::Task<bool> { co_return co_await answer->future(); };
  };
  storedMode = TunnelMode::tun;
  storedRoute = "global";
  ConnectionMixin& m = mixin();
  EXPECT_TRUE(m.isTunRuleModeUnsupported());  // before the first answer
  // Refused, and not remembered: the answer arriving later does not switch the mode by itself, and
  // the call has to be made again.
  m.switchRouteMode(RouteMode::rule);
  EXPECT_EQ(m.routeMode(), RouteMode::global);
  answer->complete(true);
  drainEvents();
  EXPECT_FALSE(m.isTunRuleModeUnsupported());
  m.switchRouteMode(RouteMode::rule);
  EXPECT_EQ(m.routeMode(), RouteMode::rule);
  // The shown mode has changed already; the stored one is checked only after events have run.
  drainEvents();
  EXPECT_EQ(storedRoute, "rule");
}

// With `false` the connect is not the user's own wish. Under a pending cleanup it then stops at
// showing the cleanup: no event, no core start, and the start-up auto-connect is not superseded.
TEST_F(ConnectionMixinStartupTest, ANonExplicitConnectNodeNeverInterrupts) {
  ConnectionMixin& m = mixin();
  mird().setCleanupPending(true);
  finish(m.connectNode(mixinNode("pending"), false));
  EXPECT_EQ(m.status(), ConnectionStatus::disconnecting);  // only the cleanup presentation
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(autoConnectSuperseded, 0);
}

// ---------------------------------------------------------------- the pending TUN reconnect record

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(1);
// In milliseconds since the epoch, the unit of createdAt, so the cases can be written as ages:
// nowMs() - 300001 is five minutes and one millisecond ago.
std::int64_t nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count(); }

// Rows with a `logged` text must log exactly one line containing it; for the others only the
// result is checked.
TEST(PendingTunReconnectRecord, OnlyAFreshObjectOfThisAirportIsHonoured) {
  struct Case {
    std::string text;
    bool honoured;
    const char* logged;  // part of the line logged, or ""
  };
  // One millisecond inside the limit. The rows with 300000 and 300001 stand on the limit and just
  // past it.
  const std::string fresh = std::to_string(nowMs() - 299999);
  // The value 18446744073709551615 does not fit a signed 64-bit integer and 1.5e12 is no integer,
  // so both skip the age check and are honoured. The value -9223372036854775807 does fit and has
  // to come out as stale without overflowing the subtraction.
  const std::vector<Case> cases = {
      {R"({"createdAt":)" + fresh + R"(,"airportId":"air-1","name":"hk"})", true, ""},
      {R"({"createdAt":)" + std::to_string(nowMs() - 300000) + "}", true, ""},
      {R"({"createdAt":)" + std::to_string(nowMs() - 300001) + "}", false, "older than 5 minutes"},
      {R"({"createdAt":")" + std::to_string(nowMs() - 400000) + R"("})", false, "older than 5 minutes"},
      {R"({"createdAt":" )" + fresh + R"( "})", true, ""},
      {R"({"createdAt":"soon"})", true, ""},  // unparsable: no age check
      {R"({"createdAt":1.5e12})", true, ""},
      {R"({"createdAt":18446744073709551615})", true, ""},
      {R"({"createdAt":-9223372036854775807})", false, "older than 5 minutes"},
      {R"({"airportId":"air-2"})", false, "different airport: air-2"},
      {R"({"airportId":"  air-1 "})", true, ""},
      {R"({"airportId":""})", true, ""},
      {R"({"airportId":7})", false, "different airport: 7"},
      {R"([1,2])", false, ""},
      {R"("text")", false, ""},
      {R"({"createdAt":)", false, "Failed to parse pending TUN reconnect request"},
      {"", false, "Failed to parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> lines;
    const auto result = parsePendingTunReconnectRecord(c.text, kNow, "air-1", [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(result.has_value(), c.honoured);
    if (*c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
  }
}

// Goes through the endings of takePendingTunReconnect() on a real store. A taken entry is gone, so
// each part that needs one stores it anew.
TEST(PendingTunReconnectRecord, TakingDeletesWhatWasReadAndLeavesWhatIsNoLongerWanted) {
  test::TempDir dir;
  PreferencesStore store(dir.path() / "prefs.json");
  test::FakeClock clock;
  clock.setNow(kNow);
  std::vector<std::string> lines;
  const auto log = [&lines](const std::string& line) { lines.push_back(line); };
  // One second old and without an airport, so it passes both checks for "air-1".
  const std::string record = R"({"createdAt":)" + std::to_string(nowMs() - 1000) + R"(,"name":"hk"})";

  // Honoured and deleted.
  ASSERT_TRUE(store.setString(kPendingTunReconnectKey, record));
  auto taken = takePendingTunReconnect(store, clock, "air-1", [] { return true; }, log);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value("name", ""), "hk");
  EXPECT_FALSE(store.contains(kPendingTunReconnectKey));

  // Stale: deleted, not honoured.
  ASSERT_TRUE(store.setString(kPendingTunReconnectKey, R"({"createdAt":1})"));
  // A createdAt of 1 is one millisecond after the epoch, far past the limit. The parser refuses
  // it, and the removal still follows.
  EXPECT_FALSE(takePendingTunReconnect(store, clock, "air-1", [] { return true; }, log));
  EXPECT_FALSE(store.contains(kPendingTunReconnectKey));

  // Stored with another type: deleted too.
  ASSERT_TRUE(store.setInt(kPendingTunReconnectKey, 5));
  // Reading the integer as a string throws the type exception, so the parser is skipped and the
  // removal still runs.
  EXPECT_FALSE(takePendingTunReconnect(store, clock, "air-1", [] { return true; }, log));
  EXPECT_FALSE(store.contains(kPendingTunReconnectKey));

  // No longer wanted before or after the read: left stored.
  ASSERT_TRUE(store.setString(kPendingTunReconnectKey, record));
  EXPECT_FALSE(takePendingTunReconnect(store, clock, "air-1", [] { return false; }, log));
  int asked = 0;
  // The counter answers yes to the first question and no to the second, so the call gets past the
  // read and stops just before the removal.
  EXPECT_FALSE(takePendingTunReconnect(store, clock, "air-1", [&asked] { return ++asked == 1; }, log));
  EXPECT_TRUE(store.contains(kPendingTunReconnectKey));
}

}  // namespace
}  // namespace kq
