/*
 * Puts a ConnectionMixin on a Tunnel and a core whose starts and disconnects a test scripts. The
 * pieces are built on first use: mixin() builds the tunnel through mixinSetup(), and the connect
 * action installed by tunnel() ends in start(), which takes the next planned outcome, writes the
 * core's session and raises its running flag. The mixin's reactions land in the recorders and
 * vectors of the fixture, which stay when tunnel and mixin are torn down. Coroutines are driven
 * with begin(), settle() and finish(), which run events and move fake time, so no test waits on a
 * real clock.
 */
#pragma once
// Tests of ConnectionMixin: the real Tunnel over a MirdCore without a core library, whose core start
// is scripted (at once, or held until the test completes it), a recording presenter, entry pool,
// session event sink and history, on a fake clock.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection/connection_mixin.h"
#include "client/connection/core_failure.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/tunnel.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/lanes/entry_pool.h"
#include "client/nodes/subscription_nodes.h"

namespace kq::test {

// The nodes share one address and port, so tests tell them apart by name, which is also what
// `starts` and `lastUsedNodes` record.
inline ServerNode mixinNode(const std::string& name, const std::string& protocol = "vmess") {
  return ServerNode("198.51.100.7", name, 443, protocol, json::object(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

// Records what the shell asks of the user interface and answers from plain fields, so a test
// changes an answer by assigning to a field. Assigning a fresh object, as startNextCase() does,
// resets recordings and answers together.
class RecordingPresenter : public ConnectionPresenter {
 public:
  struct Toast {
    ConnectionToast kind;
    std::string text;
  };
  bool live() const override { return isLive; }
  void redraw() override { ++redraws; }
  void showToast(ConnectionToast kind, const std::string& text) override { toasts.push_back({kind, text}); }
  bool windowVisible() const override { return visible; }
  void showDesktopNotification(const std::string& id, const std::string& title, const std::string& body) override {
    // Throws before recording, so a failed notification leaves `notifications` unchanged.
    if (notificationFails) throw std::runtime_error("no notification service");
    notifications.push_back({id, title, body});
  }
  QCoro::Task<void> presentPortConflict(PortConflictPrompt prompt) override {
    // There is no suspension point here, so a caller awaiting the prompt goes on at once.
    portPrompts.push_back(std::move(prompt));
    co_return;
  }
  QCoro::Task<bool> confirmTunAdministrator(TunAdministratorPrompt prompt) override {
    adminPrompts.push_back(std::move(prompt));
    co_return confirmsAdministrator;
  }
  void tunnelStateChanged(bool active) override { trayStates.push_back(active); }
  void refreshAccountData() override { ++accountRefreshes; }

  bool isLive = true;
  bool visible = true;
  bool notificationFails = false;
  bool confirmsAdministrator = false;
  int redraws = 0;
  int accountRefreshes = 0;
  std::vector<Toast> toasts;
  // Each entry holds id, title and body in that order, so index 1 is the title.
  std::vector<std::vector<std::string>> notifications;
  std::vector<PortConflictPrompt> portPrompts;
  std::vector<TunAdministratorPrompt> adminPrompts;
  std::vector<bool> trayStates;
};

// Keeps each tunnel flag it was given, not just the last: scopes.back() is the setting in force,
// and a test that wants to see a new call clears `scopes` first.
class RecordingEntryPool : public EntryPool {
 public:
  QCoro::Task<void> startUp() override { co_return; }
  void setTunnelActive(bool active) override { scopes.push_back(active); }
  void onForeground() override {}
  void onBackground() override {}
  void onNetworkChange() override { ++networkChanges; }
  QCoro::Task<bool> connectPreflight(bool tunnelActive) override {
    preflights.push_back(tunnelActive);
    co_return false;
  }
  QCoro::Task<void> clearOnLogout() override { co_return; }
  std::vector<bool> scopes;
  std::vector<bool> preflights;
  int networkChanges = 0;
};

// Node fetches: the list at once, or held until completed.
class ScriptedNodes : public SubscriptionNodes {
 public:
  QCoro::Task<FastLoadResult> fastLoad() override { co_return FastLoadResult{}; }
  QCoro::Task<std::vector<ServerNode>> fetchNodes(bool) override {
    // Counted before the wait, so a test can see that a held fetch has begun. `list` is read after
    // the wait, so nodes assigned while the fetch is held are the ones returned.
    ++fetches;
    if (hold) {
      auto wait = hold->future();
      co_await wait;
    }
    co_return list;
  }
  QCoro::Task<void> clearCache(bool, bool) override { co_return; }
  // The callback is dropped, so a version change never reaches the caller through this source.
  Subscription onVersionChanged(std::function<void()>) override { return {}; }
  std::vector<ServerNode> list;
  std::optional<Completer<void>> hold;
  int fetches = 0;
};

// This platform's TUN preflight whose elevated restart answers as scripted.
class ScriptedTunPreflight : public UnavailableTunPreflight {
 public:
  QCoro::Task<ElevatedRestartResult> restartElevated() override {
    ++restarts;
    co_return restartResult;
  }
  ElevatedRestartResult restartResult = ElevatedRestartResult::failed;
  int restarts = 0;
};

class ConnectionMixinFixture : public MirdCoreFixture {
 public:
  // How the scripted core start answers.
  enum class Start { connect, fail, hold, retainPrevious, cleanupPending, throwError, throwAdmin };

 protected:
  // Shared by the `held` queue and the suspended start. Completing `done` with true lets the start
  // connect, with false it fails with failureText.
  struct HeldStart {
    MirdCore::ConnectRequest request;
    Completer<bool> done;
  };

  // The real Tunnel over the scripted manager, made once.
  Tunnel& tunnel() {
    // Must hand back the same instance: start() reaches the core through mird(), which comes
    // through here again.
    if (tunnel_) return *tunnel_;
    MirdCore& mird = make("none");
    mird.setConnectFailures(&failures);
    mird.setConnectAction([this](const MirdCore::ConnectRequest& request) { return start(this, request); });
    TunnelSetup tunnelSetup;
    tunnelSetup.manager = &mird;
    tunnelSetup.disconnectAction = [this] { return scriptedDisconnect(this); };
    tunnelSetup.tunnelMode = [this] { return storedMode; };
    tunnelSetup.failures = &failures;
    tunnelSetup.log = [this](std::string_view line) { lines.emplace_back(line); };
    tunnelSetup.setLastUsedNode = [this](const ServerNode& node) -> QCoro::Task<bool> {
      lastUsedNodes.push_back(node.name());
      co_return true;
    };
    tunnel_ = std::make_unique<Tunnel>(std::move(tunnelSetup));
    return *tunnel_;
  }

  // A mixin's set-up over that tunnel and the recorders; the presenter is the caller's.
  ConnectionMixinSetup mixinSetup() {
    ConnectionMixinSetup setup;
    // Builds the tunnel if there is none yet. The set-up gets addresses and lambdas over `this`,
    // so a later change to storedMode, storedRoute, usage or rates is seen by the next call
    // without rebuilding the mixin.
    setup.tunnel = &tunnel();
    setup.clock = &clock;
    setup.intents = &intents;
    setup.entryPool = &pool;
    setup.subscriptions = &nodeSource;
    setup.breadcrumbs = &crumbs;
    setup.tunPreflight = &tunPreflight;
    // Fixed, so what the mixin chooses by this name does not depend on the host that runs the
    // tests.
    setup.platform = "Linux";
    setup.supersedeStartupAutoConnect = [this] { ++autoConnectSuperseded; };
    setup.tunnelMode = [this] { return storedMode; };
    setup.storedRouteMode = [this] { return storedRoute; };
    setup.storeRouteMode = [this](std::string mode) -> QCoro::Task<void> {
      storedRoute = mode;
      co_return;
    };
    setup.accountUsage = [this] { return usage; };
    setup.hooks.recordSessionEvent = [this](const ConnectionSessionRecord& record) { events.push_back(record); };
    setup.hooks.trafficRates = [this]() -> QCoro::Task<std::pair<double, double>> {
      std::pair<double, double> next{0, 0};
      // Each poll takes one pair off the front. Once the script runs out the rates read as zero,
      // so a test lists only the samples it cares about.
      if (!rates.empty()) {
        next = rates.front();
        rates.pop_front();
      }
      co_return next;
    };
    setup.stages = &stageTracker;
    setup.hooks.addHistory = [this](TrafficLogRecord entry) -> QCoro::Task<void> {
      history.push_back(std::move(entry));
      co_return;
    };
    setup.hooks.log = [this](const std::string& line) { lines.push_back(line); };
    setup.hooks.probeTunRuleRouting = []() -> QCoro::Task<bool> { co_return false; };  // a core without it
    return setup;
  }

  // Built and attached on the first call. moreSetup runs after the defaults and the presenter are
  // filled in, so it can replace any of them, but setting it after the first call has no effect
  // until the mixin is torn down.
  ConnectionMixin& mixin() {
    if (mixin_) return *mixin_;
    ConnectionMixinSetup setup = mixinSetup();
    setup.presenter = &presenter;
    if (moreSetup) moreSetup(setup);
    mixin_ = std::make_unique<ConnectionMixin>(std::move(setup));
    mixin_->attach();
    return *mixin_;
  }
  MirdCore& mird() { return tunnel().manager(); }

  // The request is taken by value, so it lives in the coroutine frame across a held wait although
  // the connect action only had a reference. Cases that break out of the switch share the success
  // path at the end; the others return false or throw and leave the running flag alone.
  static QCoro::Task<bool> start(ConnectionMixinFixture* self, MirdCore::ConnectRequest request) {
    self->starts.push_back(request.node.name());
    // An empty plan means connect, so a test lists only the starts up to the last unusual one:
    // with {fail} the first start fails and the second connects.
    const Start how = self->startPlan.empty() ? Start::connect : self->startPlan.front();
    if (!self->startPlan.empty()) self->startPlan.pop_front();
    MirdCore& mird = self->mird();
    switch (how) {
      case Start::connect:
        break;
      case Start::fail:
        mird.session.lastErrorMessage = self->failureText;
        co_return false;
      case Start::hold: {
        // The frame keeps its own share of the held start, so the test may drop it from `held`
        // right after completing it.
        auto held = std::make_shared<HeldStart>(HeldStart{request, {}});
        self->held.push_back(held);
        const bool ok = co_await held->done.future();
        if (!ok) {
          mird.session.lastErrorMessage = self->failureText;
          co_return false;
        }
        break;
      }
      // The false result looks like a plain failure; only lastConnectOutcome says that the
      // previous node was kept.
      case Start::retainPrevious: {
        NodeSwitchOutcome outcome;
        outcome.previousRetained = true;
        mird.session.lastConnectOutcome = outcome;
        co_return false;
      }
      case Start::cleanupPending:
        // Written before the flag goes up, so code reacting to the flag can already read the
        // message.
        mird.session.lastErrorMessage = self->failureText;
        mird.setCleanupPending(true);
        co_return false;
      case Start::throwError:
        throw std::runtime_error("core start broke");
      case Start::throwAdmin:
        throw WindowsTunRequiresAdminException();
    }
    // The session is filled before the notifier is set, because listeners run inside set() and ask
    // for the running state there.
    mird.session.isRunning = true;
    mird.session.activeNode = request.node;
    mird.session.routeMode = request.routeMode;
    mird.runningNotifier.set(true);
    co_return true;
  }

  // After the optional wait there are three endings: a pending cleanup, an unconfirmed stop, or a
  // real stop that clears the session before the notifier fires. The first two leave the session
  // as it was, and the cleanup wins over disconnectConfirms.
  static QCoro::Task<bool> scriptedDisconnect(ConnectionMixinFixture* self) {
    ++self->disconnects;
    if (self->holdDisconnect) {
      auto wait = self->holdDisconnect->future();
      co_await wait;
    }
    MirdCore& mird = self->mird();
    if (self->disconnectLeavesCleanup) {
      mird.setCleanupPending(true);
      co_return false;
    }
    if (!self->disconnectConfirms) co_return false;
    mird.session.isRunning = false;
    mird.session.activeNode.reset();
    mird.runningNotifier.set(false);
    co_return true;
  }

  // A started task and whether it finished.
  template <typename T>
  struct Running {
    std::shared_ptr<detail::WaitSlot<T>> slot;
    bool done() const { return slot->done; }
  };
  // Starts the task and runs the queued events but moves no fake time, so a task waiting on the
  // clock or on a completer comes back unfinished. The test can then act and pass the result to
  // settle().
  template <typename T>
  Running<T> begin(QCoro::Task<T> task) {
    auto slot = std::make_shared<detail::WaitSlot<T>>();
    (void)detail::fillSlot(slot, std::move(task));
    drainEvents();
    return Running<T>{slot};
  }
  // Runs events and moves fake time on in small steps until the task is done.
  template <typename T>
  T settle(Running<T> running, std::chrono::milliseconds step = std::chrono::milliseconds(100), int steps = 1000) {
    // Time moves only when running events did not finish the task. The defaults allow 1000 steps
    // of 100 ms, so 100 s of fake time, before the expectation below fails.
    for (int i = 0; i < steps && !running.done(); ++i) {
      drainEvents();
      if (!running.done()) clock.advance(step);
    }
    drainEvents();
    EXPECT_TRUE(running.done());
    return running.slot->outcome.take();
  }
  // For tasks that need nothing from the test while they run; a held start would run into the step
  // limit here.
  template <typename T>
  T finish(QCoro::Task<T> task) {
    return settle(begin(std::move(task)));
  }

  // Moves fake time on, running events between steps.
  void pass(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    // Only whole steps are taken: 250 ms in steps of 100 ms moves the clock 300 ms. The step must
    // be above zero, or the loop does not end.
    for (std::chrono::milliseconds gone{0}; gone < total; gone += step) {
      clock.advance(step);
      drainEvents();
    }
  }

  // Connects `name` through the toggle and checks it arrived.
  void connectedTo(const std::string& name) {
    ConnectionMixin& m = mixin();
    m.selectNode(mixinNode(name));
    finish(m.toggleConnection());
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(m.status(), ConnectionStatus::connected) << m.statusText();
  }

  // Gives type and reason as one text, such as "ended:unexpected_disconnect", so a whole sequence
  // compares in one expectation.
  std::vector<std::string> eventLabels() const {
    std::vector<std::string> out;
    for (const auto& record : events) out.push_back(std::string(enumName(record.event.type)) + ":" + record.event.reason);
    return out;
  }
  // The pointers go into `events`, so use them before another event is recorded or the vector is
  // cleared.
  std::vector<const ConnectionSessionRecord*> failedEvents() const {
    std::vector<const ConnectionSessionRecord*> out;
    for (const auto& record : events)
      if (record.event.type == ConnectionSessionEventType::failed) out.push_back(&record);
    return out;
  }
  bool crumb(const std::string& message) const {
    for (const auto& entry : crumbs.entries())
      if (entry.message == message) return true;
    return false;
  }

  // Users go before what they use: the mixin points at the tunnel, and the tunnel at the core made
  // by the base fixture. Tests also call this midway to get a fresh tunnel and mixin from the next
  // mixin() call; the recorders keep their contents.
  void TearDown() override {
    mixin_.reset();
    tunnel_.reset();
    MirdCoreFixture::TearDown();
  }

  // A row of a case table starts on a fresh service with nothing recorded or planned.
  void startNextCase() {
    // History, pool, breadcrumbs, counters and stored modes carry over, so a case that depends on
    // them resets them itself.
    TearDown();
    events.clear();
    presenter = {};
    startPlan.clear();
    starts.clear();
    moreSetup = nullptr;
  }

  RecordingPresenter presenter;
  ScriptedTunPreflight tunPreflight;
  RecordingEntryPool pool;
  ScriptedNodes nodeSource;
  DiagBreadcrumbs crumbs;
  // The registry, the failure store and the stage tracker take the fake clock, so their times move
  // only when a test moves them.
  ConnectIntentRegistry intents{clock};
  LastConnectFailure failures{clock};
  std::vector<ConnectionSessionRecord> events;
  std::vector<TrafficLogRecord> history;
  ConnectStageTracker stageTracker{clock};
  std::deque<std::pair<double, double>> rates;
  std::deque<Start> startPlan;
  // Starts waiting under Start::hold, oldest first. The fixture never pops them.
  std::deque<std::shared_ptr<HeldStart>> held;
  std::vector<std::string> starts;
  std::string failureText = "node refused the handshake";
  std::string storedRoute = "rule";
  std::optional<AccountUsage> usage;
  int autoConnectSuperseded = 0;
  int disconnects = 0;
  bool disconnectConfirms = true;
  std::optional<Completer<void>> holdDisconnect;  // a disconnect waits until it is released
  void releaseDisconnect() {
    if (!holdDisconnect) return;
    // The completer is moved out and the member emptied before completing, so a disconnect that
    // begins as a result finds no hold and runs through.
    auto held = std::move(*holdDisconnect);
    holdDisconnect.reset();
    held.complete();
    drainEvents();
  }
  bool disconnectLeavesCleanup = false;
  std::function<void(ConnectionMixinSetup&)> moreSetup;

 private:
  // Declared after the recorders they point at, and the mixin after the tunnel, so destruction in
  // reverse order also takes users down first.
  std::unique_ptr<Tunnel> tunnel_;
  std::unique_ptr<ConnectionMixin> mixin_;
};

}  // namespace kq::test
