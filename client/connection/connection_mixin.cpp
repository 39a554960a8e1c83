// ConnectionMixin: state, records, the status tick, the history entry, the toggle with its
// disconnect and connect paths, and the connect orchestration.
#include "client/connection/connection_mixin.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/connection/records/connect_failure_kinds.h"
#include "client/connection/connection_history.h"
#include "client/connection/mird_core.h"
#include "client/connection/port_conflict_probe.h"
#include "client/connection/tunnel.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/l10n/app_locale.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/lanes/entry_pool.h"
#include "client/nodes/subscription_nodes.h"
#include "client/panel/request_scope.h"
#include "client/settings/settings_service.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/system_route/tun_preflight.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// What one connect carries through its suspensions. runConnect creates it and connectBody,
// judgeResult, handleConnectError and finishConnect read it, so they all judge the same node,
// intent and generation even if the selection changes meanwhile.
struct ConnectionMixin::ConnectRun {
  ServerNode node;
  ConnectIntent intent;
  bool explicitConnect = false;
  std::int64_t generation = 0;
  std::shared_ptr<RequestScope> scope;
  // A share of the mixin's life flag, not a copy of its value. It stays readable after the mixin
  // is destroyed, so it has to be checked after an await before any member is touched.
  std::shared_ptr<bool> life;
  // Stays false when connectBody returns early because the run is no longer current; finishConnect
  // then records the attempt as superseded or cancelled.
  bool outcomeRecorded = false;
};

namespace {

const char* kCleanupRaceText = "Previous tunnel session is still shutting down";

// The system clock can be set back between the two readings, so a negative span becomes 0: from
// 10:00:05 to 10:00:03 gives 0, not -2000.
std::int64_t millisSince(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point now) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(now - from).count());
}

std::string boolWord(bool value) { return value ? "true" : "false"; }

// Inside a connect's request scope the failure's rid carries the connect's op id, so the shown code
// ties it to the connect's panel traffic; a rid a request already attached stays.
UserVisibleError presentFailure(const std::exception_ptr& error, const std::string& context, json details = nullptr,
                                const std::shared_ptr<RequestScope>& scope = nullptr) {
  if (scope) attachRequestIdToError(error, {composeRequestId(scope->scopeId()), RidOrigin::local});
  PresentOptions options;
  options.context = context;
  // Anything but a JSON object is dropped, so the default null leaves the options without extra
  // details.
  if (details.is_object()) options.extra = std::move(details);
  return presentError(error, std::nullopt, options);
}

UserVisibleError presentInternal(const std::string& text, const std::string& context, json details = nullptr,
                                 const std::shared_ptr<RequestScope>& scope = nullptr) {
  // Wrapping plain text in an AppException sends it down the same road as a caught error, so it
  // gets a trace id too.
  return presentFailure(std::make_exception_ptr(AppException(text)), context, std::move(details), scope);
}

// The connect call itself; the port-wait listener ends with it, however late that is.
QCoro::Task<NodeSwitchOutcome> connectHolding(Tunnel& tunnel, ServerNode node, std::string sessionId, bool explicitConnect,
                                              RouteMode routeMode, std::shared_ptr<Subscription> portWait) {
  // Empty only when the connect threw, and then the error is rethrown first; the dereference at
  // the end therefore always finds a value.
  std::optional<NodeSwitchOutcome> outcome;
  std::exception_ptr error;
  try {
    QCoro::Task<NodeSwitchOutcome> connecting = tunnel.connect(std::move(node), std::move(sessionId), explicitConnect, routeMode);
    outcome = co_await std::move(connecting);
  } catch (...) {
    // The error is held instead of passing straight through, so that the port-wait subscription is
    // released on success and failure alike.
    error = std::current_exception();
  }
  portWait->reset();
  if (error) std::rethrow_exception(error);
  co_return std::move(*outcome);
}

}  // namespace

// Fills the unset parts of the setup with the process-wide services, so most later code can call
// hooks without testing them. The tunnel and presenter pointers must be set, as they are
// dereferenced here. The initializers read setup_, not the moved-from parameter, which requires
// setup_ to be declared before the members that use it. Hooks without a default, such as
// refreshKillSwitch or recordSessionEvent, are tested where they are used.
ConnectionMixin::ConnectionMixin(ConnectionMixinSetup setup)
    : setup_(std::move(setup)),
      tunnel_(*setup_.tunnel),
      presenter_(*setup_.presenter),
      captions_(setup_.texts),
      clock_(setup_.clock ? *setup_.clock : setup_.tunnel->manager().clock()),
      intents_(setup_.intents ? *setup_.intents : ConnectIntentRegistry::instance()) {
  if (setup_.platform.empty()) setup_.platform = PlatformProfile::instance().platformName();
  if (!setup_.tunnelMode) setup_.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
  if (!setup_.storedRouteMode) setup_.storedRouteMode = [] { return SettingsService::instance().routeMode(); };
  if (!setup_.storeRouteMode) {
    setup_.storeRouteMode = [](std::string mode) { return SettingsService::instance().setRouteMode(std::move(mode)); };
  }
  ConnectionMixinHooks& hooks = setup_.hooks;
  if (!hooks.log) hooks.log = [](const std::string& line) { appLog(line); };
  if (!setup_.tunPreflight) setup_.tunPreflight = &TunPreflight::platform();
  // Reads the preflight pointer and the tunnel mode at call time, so a changed setting counts from
  // the next connect on.
  if (!hooks.tunReadiness) hooks.tunReadiness = [this] { return setup_.tunPreflight->status(storedTunnelMode()); };
  if (!hooks.trafficRates) {
    hooks.trafficRates = [this]() -> QCoro::Task<std::pair<double, double>> {
      const TunnelTrafficRates rates = tunnel_.trafficRates();
      co_return std::pair<double, double>{rates.uploadMiBps, rates.downloadMiBps};
    };
  }
  if (!hooks.transactionalGate) {
    hooks.transactionalGate = [this](const ServerNode& node, RouteMode mode) {
      return manager().enqueueTransactionalEgressSwitch(node, mode);
    };
  }
  if (!hooks.recovering) hooks.recovering = [this] { return manager().recovery.failClosed; };
  if (!hooks.recoveringStream) hooks.recoveringStream = &manager().failClosedNotifier;
  if (!hooks.addHistory) {
    hooks.addHistory = [](TrafficLogRecord record) {
      return addConnectionHistory(SettingsService::instance(), std::move(record));
    };
  }
  if (!hooks.refreshPolicyBundlesNow) {
    hooks.refreshPolicyBundlesNow = [this] {
      // The manager comes in as a parameter, not a capture: parameters are copied into the
      // coroutine frame, while captures live in the temporary lambda, which is gone once the
      // coroutine first suspends.
      spawnDetached([](MirdCore* manager) -> QCoro::Task<void> {
        QCoro::Task<bool> refreshing = manager->refreshPolicyBundlesNow();
        (void)co_await std::move(refreshing);
      }(&manager()), "policy bundles after connect");
    };
  }
  if (!hooks.probeTunRuleRouting) {
    hooks.probeTunRuleRouting = [this] { return manager().supportsTunRuleMode(true); };
  }
  {
    probe_ = std::make_unique<TunRuleRoutingProbe>(
        hooks.probeTunRuleRouting, [this] { redraw(); }, [this](const std::string& line) { log(line); }, clock_);
  }
  statusText_ = captions_.disconnected();
}

// Coroutines suspended at this moment hold their own share of the flag; on resuming they read
// false and return before using a destroyed member.
ConnectionMixin::~ConnectionMixin() {
  *life_ = false;
  statusTimer_.cancel();
}

// Does its work once; further calls return at once. The subscriptions are kept in members and
// their callbacks use this object directly, so attaching is separate from construction and no
// callback arrives before it.
void ConnectionMixin::attach() {
  if (attached_) return;
  attached_ = true;
  runningSubscription_ = manager().runningNotifier.subscribe([this](const bool& active) { onTunnelStateChanged(active); });
  recoveringSubscription_ =
      setup_.hooks.recoveringStream->subscribe([this](const bool& recovering) { onRecoveringChanged(recovering); });
  cleanupSubscription_ =
      manager().cleanupPendingNotifier.subscribe([this](const bool& pending) { presentCleanupPending(pending); });
  if (probe_) probe_->listenTo(manager().runningNotifier);
}

MirdCore& ConnectionMixin::manager() const { return tunnel_.manager(); }

// ---------------------------------------------------------------- small helpers

bool ConnectionMixin::live() const { return *life_ && presenter_.live(); }

bool ConnectionMixin::chinese() const { return captions_.chinese(); }

// Without texts this answers Chinese, while failureMessage falls back to English. The prefix test
// accepts regional forms as well, so both "zh" and "zh_TW" count.
bool ConnectionMixin::killSwitchChinese() const {
  return !setup_.texts || setup_.texts->localeName().starts_with("zh");
}

void ConnectionMixin::showConnectingTo(const ServerNode& node) {
  status_ = ConnectionStatus::connecting;
  statusText_ = captions_.connectingTo(node.name());
  redraw();
}

// The presenter is not touched once the mixin or the presenter itself is no longer live, so
// callers may redraw without a check of their own.
void ConnectionMixin::redraw() {
  if (live()) presenter_.redraw();
}

void ConnectionMixin::toast(ConnectionToast kind, const std::string& text) {
  if (live()) presenter_.showToast(kind, text);
}

void ConnectionMixin::log(const std::string& line) const { setup_.hooks.log(line); }

// Like crumbs() and entryPool(), prefers the object given in the setup and otherwise uses the
// process-wide instance.
ConnectStageTracker& ConnectionMixin::stages() const {
  return setup_.stages ? *setup_.stages : ConnectStageTracker::instance();
}

DiagBreadcrumbs& ConnectionMixin::crumbs() const {
  return setup_.breadcrumbs ? *setup_.breadcrumbs : DiagBreadcrumbs::instance();
}

EntryPool& ConnectionMixin::entryPool() const { return setup_.entryPool ? *setup_.entryPool : EntryPool::instance(); }

bool ConnectionMixin::cleanupPending() const { return manager().cleanup.cleanupPending; }

// Asks the settings each time and keeps no copy, so two calls within one connect can differ if the
// user changes the mode in between.
TunnelMode ConnectionMixin::storedTunnelMode() const { return setup_.tunnelMode(); }

std::string ConnectionMixin::tunnelModeLabel() const { return std::string(enumWire(storedTunnelMode())); }

// Every mode other than global is written as "rule", so a new RouteMode value would need its own
// case here.
std::string ConnectionMixin::routeModeName(RouteMode mode) { return mode == RouteMode::global ? "global" : "rule"; }

bool ConnectionMixin::isRecovering() const { return setup_.hooks.recovering(); }

std::string ConnectionMixin::withDiagnosticCode(const std::string& message, const std::string& traceId) const {
  return withDiagnosticCode(message, traceId, chinese());
}

std::string ConnectionMixin::withDiagnosticCode(const std::string& message, const std::string& traceId, bool zh) const {
  return formatWithDiagnosticCode(message, traceId, zh);
}

std::string ConnectionMixin::failureMessage(const std::string& failureText) const {
  // Built at the first call and then shared, as it is needed only when the setup has no texts.
  static const AppLocalizationsEn english;
  return connectionFailureMessage(setup_.texts ? *setup_.texts : english, failureText);
}

// Clears what the status tick shows but not the session's traffic totals, which recordHistory
// takes and clears by itself.
void ConnectionMixin::zeroRates() {
  uptimeSeconds_ = 0;
  uploadRate_ = downloadRate_ = 0;
}

// Tells whether a run may still change the shown state. The run's own life flag is tested first
// because it is the one part that can be read without touching members. If a run has generation 4
// and a newer connect raised the counter to 5, the result is false.
bool ConnectionMixin::current(const ConnectRun& run) const {
  return *run.life && live() && run.generation == connectGeneration_;
}

RouteMode ConnectionMixin::routeMode() { return routeModes().routeMode(); }

// Missing usage, no plan or no expiry time all count as not expired. Times are Unix seconds: with
// expiresAt 1000, second 999 is still valid and second 1000 is expired.
bool ConnectionMixin::isSubscriptionExpired() const {
  const std::optional<AccountUsage> usage = setup_.accountUsage ? setup_.accountUsage() : std::nullopt;
  if (!usage || usage->planId <= 0 || usage->expiresAt <= 0) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  return now >= usage->expiresAt;  // at or after the expiry
}

bool ConnectionMixin::isTrafficExhausted() const {
  const std::optional<AccountUsage> usage = setup_.accountUsage ? setup_.accountUsage() : std::nullopt;
  // An allowance of 0 or less never counts as exhausted. Otherwise reaching the allowance is
  // enough: 100 of 100 bytes used gives true.
  return usage && usage->allowanceBytes > 0 && usage->usedBytes >= usage->allowanceBytes;
}

// Decides whether connectBody waits without a time limit. A running TUN session or other connects
// and queued operations already settle it, so the gate is asked only when neither applies.
bool ConnectionMixin::isInPlaceSwitch(const ServerNode& node, RouteMode mode) {
  if (storedTunnelMode() == TunnelMode::tun && manager().session.isRunning) return true;
  if (tunnel_.connectsInFlight() > 0 || tunnel_.queuedOperations() > 0) return true;
  return setup_.hooks.transactionalGate(node, mode);
}

// ---------------------------------------------------------------- records

void ConnectionMixin::finishStage(const std::string& intentId, const std::string& outcome) {
  stages().finishFlowFor(outcome, intentId);
}

// Single exit for session events. Connected and failed also close the stage flow of the intent,
// with a timeout kept apart from other failures; start and ended leave the flow alone.
void ConnectionMixin::recordEvent(ConnectionSessionEventType type, const ConnectIntent& intent, const std::string& label,
                                  std::optional<std::string> traceId, json details,
                                  std::optional<NativeEgressSwitchResult> switchOutcome, std::optional<std::int64_t> durationMs) {
  if (type == ConnectionSessionEventType::connected) finishStage(intent.id, "connected");
  if (type == ConnectionSessionEventType::failed) finishStage(intent.id, label == "timeout" ? "timeout" : "failed");
  ConnectionSessionRecord record;
  record.event.type = type;
  record.event.reason = label;
  record.event.intent = intent;
  record.event.at = clock_.now();
  record.event.durationMs = durationMs;
  record.traceId = std::move(traceId);
  if (details.is_object()) record.details = std::move(details);
  record.switchOutcome = std::move(switchOutcome);
  // Without a recorder the event still leaves a log line, though without its details, trace id and
  // duration.
  if (setup_.hooks.recordSessionEvent) {
    setup_.hooks.recordSessionEvent(record);
  } else {
    log("[ConnectionMixin] session " + std::string(enumName(type)) + " " + label + " intent=" + intent.id);
  }
}

bool ConnectionMixin::recordConnectOutcome(const ConnectIntent& intent, const std::string& label,
                                           std::optional<std::string> traceId, json details,
                                           std::optional<NativeEgressSwitchResult> switchOutcome) {
  // Withdrawing the intent is what keeps a failure from being recorded twice: several layers
  // report the same attempt, and a caller that finds the intent no longer pending gets false and
  // writes nothing.
  if (!intents_.withdraw(intent.id)) return false;
  recordEvent(ConnectionSessionEventType::failed, intent, label, std::move(traceId), std::move(details),
              std::move(switchOutcome), millisSince(intent.createdAt, clock_.now()));
  if (setup_.hooks.requestFlowUpload) {
    setup_.hooks.requestFlowUpload();
    // Asked for now and again two seconds later. The function is copied so that the timer callback
    // does not reach into this object.
    auto upload = setup_.hooks.requestFlowUpload;
    flowUploadTimer_ = clock_.singleShot(std::chrono::seconds(2), [upload] { upload(); });
  }
  return true;
}

// The registry can still name a session as active after its end was recorded. Hiding that one id
// makes a second recordSessionEnded for the same session do nothing.
std::optional<ConnectIntent> ConnectionMixin::activeIntent() const {
  std::optional<ConnectIntent> active = intents_.active();
  if (active && endedIntentId_ == active->id) return std::nullopt;
  return active;
}

void ConnectionMixin::recordSessionEnded(const std::string& label) {
  const std::optional<ConnectIntent> active = activeIntent();
  if (!active) return;
  // Marked before the event goes out, so a recorder that leads back here does not end the session
  // twice.
  endedIntentId_ = active->id;
  // The duration counts from the moment the intent was claimed as connected, and from its creation
  // only if no claim time is known.
  const auto since = active->claimedAt ? *active->claimedAt : active->createdAt;
  recordEvent(ConnectionSessionEventType::ended, *active, label, std::nullopt, nullptr, std::nullopt,
              millisSince(since, clock_.now()));
}

ConnectIntent ConnectionMixin::registerIntent(const ServerNode* node) {
  // Route and tunnel mode are written down as they are at this moment. The node may be null when
  // none is selected yet; connectPath adds it later through setNode.
  return intents_.registerIntent(setup_.platform, routeModeName(routeMode()), tunnelModeLabel(), node);
}

// ---------------------------------------------------------------- status tick and history

void ConnectionMixin::startStatusTimer() {
  // The old timer goes first, since each tick adds to the traffic totals and two timers would
  // count the same traffic twice.
  cancelStatusTimer();
  statusTimer_ = clock_.periodic(kStatusTickInterval, [this] { spawnDetached(statusTick(), "connection status tick"); });
}

void ConnectionMixin::cancelStatusTimer() {
  statusTimer_.cancel();
  // A tick may still be waiting for its rates when the timer stops; without this reset a restarted
  // timer would skip its ticks until that one returned.
  tickInFlight_ = false;
}

// One reading of the traffic rates. It does nothing unless connected, and a tick that finds the
// previous one still waiting returns instead of piling up.
QCoro::Task<void> ConnectionMixin::statusTick() {
  if (!live() || status_ != ConnectionStatus::connected || tickInFlight_) co_return;
  tickInFlight_ = true;
  Life life = life_;
  std::pair<double, double> rates{0, 0};
  std::exception_ptr error;
  try {
    QCoro::Task<std::pair<double, double>> asking = setup_.hooks.trafficRates();
    rates = co_await std::move(asking);
  } catch (...) {
    error = std::current_exception();
  }
  if (!*life) co_return;
  // The status is checked again because a disconnect may have run during the wait, and late rates
  // must not be added to a session that has ended.
  if (!error && live() && status_ == ConnectionStatus::connected) {
    uptimeSeconds_ =
        connectedSince_ ? std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *connectedSince_).count())
                        : 0;
    uploadRate_ = rates.first;
    downloadRate_ = rates.second;
    // Totals are summed from rates, not read from counters: each tick adds rate times interval, so
    // 3 MiB/s over an interval of 2 seconds would add 6.
    const double tickSeconds = std::chrono::duration<double>(kStatusTickInterval).count();
    uploadTotalMb_ += rates.first * tickSeconds;
    downloadTotalMb_ += rates.second * tickSeconds;
    const TrafficTick tick{uptimeSeconds_, uploadRate_, downloadRate_};
    // An equal tick is published explicitly instead of set. This occurs, for example, when there
    // is no connect time and both rates are 0, so {0, 0, 0} comes up again.
    if (trafficTicks.value() == tick) {
      trafficTicks.publish();
    } else {
      trafficTicks.set(tick);
    }
  }
  // Cleared before the rethrow; otherwise one failed reading would block all later ticks until the
  // timer is restarted.
  tickInFlight_ = false;
  if (error) std::rethrow_exception(error);
}

// Turns the running session into one history entry. Without a start time there is no session and
// nothing is written.
QCoro::Task<void> ConnectionMixin::recordHistory() {
  if (!connectedSince_) co_return;
  std::optional<ServerNode> node = tunnel_.currentNode();
  // The tunnel may have no current node any more once it is down, so the last connected node
  // stands in, and after that the selected one.
  if (!node) node = lastConnectedNode_ ? lastConnectedNode_ : selectedNode_;
  SessionHistoryInput session;
  session.startedAt = *connectedSince_;
  session.endedAt = clock_.now();
  if (node) {
    session.nodeName = node->name();
    if (!node->protocol().empty()) session.protocol = node->protocol();
    session.network = node->network();
  }
  // A NaN or infinite rate would have spoiled the sum for good, so such a total is recorded as 0.
  session.uploadMb = std::isfinite(uploadTotalMb_) ? uploadTotalMb_ : 0.0;
  session.downloadMb = std::isfinite(downloadTotalMb_) ? downloadTotalMb_ : 0.0;
  // The session is taken before the write, so a second ending of the same session writes nothing.
  connectedSince_.reset();
  uploadTotalMb_ = downloadTotalMb_ = 0;
  std::optional<TrafficLogRecord> record = sessionHistoryRecord(session);
  // Not every session yields a record. The start time and totals are already cleared by now, so a
  // session without one is simply dropped.
  if (!record) co_return;
  Life life = life_;
  std::exception_ptr error;
  try {
    QCoro::Task<void> writing = setup_.hooks.addHistory(std::move(*record));
    co_await std::move(writing);
  } catch (...) {
    error = std::current_exception();
  }
  // A failed write is logged and not rethrown, so the disconnect that called this still completes.
  if (error && *life) log("[ConnectionMixin] Connection history not recorded: " + errorText(error));
}

// ---------------------------------------------------------------- cleanup and disconnect

void ConnectionMixin::holdControls(ConnectionStatus status, std::optional<std::string> text) {
  // Locks the controls: busy_ makes toggleConnection ignore presses until some path clears it.
  // Without a text the current status line stays.
  cancelStatusTimer();
  busy_ = true;
  status_ = status;
  if (text) statusText_ = std::move(*text);
  redraw();
}

// Reached from the cleanup notifier and also called directly with true by the connect and toggle
// paths. Whether it shows reconnecting or disconnecting depends on activeConnectGeneration_ and
// the status, so callers must have both up to date first.
void ConnectionMixin::presentCleanupPending(bool pending) {
  if (!live()) return;
  switch (cleanupPendingUiAction(pending, activeConnectGeneration_.has_value(), status_)) {
    case CleanupPendingUiAction::presentReconnecting:
      holdControls(ConnectionStatus::connecting, std::nullopt);
      break;
    case CleanupPendingUiAction::presentDisconnecting:
      holdControls(ConnectionStatus::disconnecting, captions_.disconnecting());
      break;
    case CleanupPendingUiAction::completeDisconnect:
      // This is a plain callback that cannot await, so the finish runs detached.
      spawnDetached(finishDisconnect(), "connection finish after cleanup");
      break;
    case CleanupPendingUiAction::hold:
      break;
  }
}

// True means no cleanup is left to wait for, and that is the immediate answer when none is
// pending. TUN mode has a waiting budget of its own.
QCoro::Task<bool> ConnectionMixin::waitForRetainedCleanup() {
  if (!cleanupPending()) co_return true;
  const milliseconds budget = storedTunnelMode() == TunnelMode::tun ? kTunCleanupWait : kCleanupWait;
  QCoro::Task<bool> waiting = manager().awaitRetainedCleanup(budget);
  co_return co_await std::move(waiting);
}

// Both the disconnect paths and the cleanup notifier can ask for the finish. All of them go
// through pendingDisconnectFinish_, and none calls finishDisconnectOnce directly.
QCoro::Task<void> ConnectionMixin::finishDisconnect() {
  std::function<QCoro::Task<void>()> body = [this] { return finishDisconnectOnce(); };
  QCoro::Task<void> finishing = pendingDisconnectFinish_.run(std::move(body));
  co_await std::move(finishing);
}

// The history comes first because it needs the start time and totals of the session, and the state
// is shown as disconnected only after the write has ended.
QCoro::Task<void> ConnectionMixin::finishDisconnectOnce() {
  Life life = life_;
  QCoro::Task<void> history = recordHistory();
  co_await std::move(history);
  if (!*life) co_return;
  cancelStatusTimer();
  if (cleanupPending()) co_return;  // the retained cleanup keeps its own presentation
  recordSessionEnded("disconnected");
  // Released before the live check, so the controls are not left locked when there is no live
  // presenter to draw to.
  busy_ = false;
  if (!live()) co_return;
  status_ = ConnectionStatus::disconnected;
  statusText_ = captions_.disconnected();
  zeroRates();
  redraw();
  presenter_.refreshAccountData();
}

// Disconnects for callers that handle the result themselves: true after a confirmed and finished
// disconnect, false when it was not confirmed, and the tunnel's own error rethrown once busy_ is
// settled. Unlike disconnectPath it shows no error text.
QCoro::Task<bool> ConnectionMixin::disconnectAndFinish() {
  Life life = life_;
  busy_ = true;
  bool confirmed = false;
  std::exception_ptr error;
  try {
    QCoro::Task<bool> disconnecting = tunnel_.disconnect();
    confirmed = co_await std::move(disconnecting);
  } catch (...) {
    error = std::current_exception();
  }
  // With the mixin gone only local values may be used, so an error is dropped here and not
  // rethrown.
  if (!*life) co_return confirmed;
  if (!error && confirmed) {
    QCoro::Task<void> finishing = finishDisconnect();
    co_await std::move(finishing);
    co_return true;
  }
  // A retained cleanup keeps the controls disabled until it settles.
  if (!cleanupPending()) busy_ = false;
  if (error) std::rethrow_exception(error);
  co_return false;
}

void ConnectionMixin::showError(const std::string& text) {
  // Unlocks even without a live presenter. The start time and traffic totals are left as they are,
  // so the session can still be written to the history.
  busy_ = false;
  if (!live()) return;
  cancelStatusTimer();
  status_ = ConnectionStatus::error;
  statusText_ = text;
  zeroRates();
  redraw();
}

QCoro::Task<void> ConnectionMixin::toggleConnection() {
  // Runs before every early return, so even a press that is then ignored calls it.
  if (setup_.supersedeStartupAutoConnect) setup_.supersedeStartupAutoConnect();
  if (cleanupPending()) {
    // Only the wait: a press never connects or disconnects while a cleanup is retained.
    presentCleanupPending(true);
    QCoro::Task<bool> waiting = waitForRetainedCleanup();
    (void)co_await std::move(waiting);
    co_return;
  }
  // While a connect or disconnect is under way a press is ignored, not queued.
  if (busy_) co_return;
  if (status_ == ConnectionStatus::connected) {
    crumbs().userAction("disconnect");
    QCoro::Task<void> path = disconnectPath();
    co_await std::move(path);
  } else {
    crumbs().userAction("connect");
    Life life = life_;
    // Cleared at each connect press, so a grant left over from an earlier attempt cannot start a
    // second connect.
    connectAgainAfterGrant_ = false;
    QCoro::Task<void> path = connectPath();
    co_await std::move(path);
    // The exchange reads and clears the flag in one step, so a grant leads to one further connect
    // and not to a loop. The life flag is tested first because the rest reads members.
    if (*life && std::exchange(connectAgainAfterGrant_, false) && live() && !busy_) {
      // The platform gave TUN its right in place: the connect the user asked for starts again.
      QCoro::Task<void> again = connectPath();
      co_await std::move(again);
    }
  }
}

// The disconnect a user asks for, with three ends: finished, still cleaning up, or failed with an
// error text and a trace id.
QCoro::Task<void> ConnectionMixin::disconnectPath() {
  Life life = life_;
  crumbs().addState("disconnect_start platform=" + setup_.platform);
  busy_ = true;
  status_ = ConnectionStatus::disconnecting;
  statusText_ = captions_.disconnecting();
  redraw();
  std::exception_ptr error;
  try {
    QCoro::Task<bool> disconnecting = tunnel_.disconnect();
    const bool confirmed = co_await std::move(disconnecting);
    if (!*life) co_return;
    // Returns with busy_ still set and the status at disconnecting. The cleanup notifier later
    // calls presentCleanupPending, which can complete the disconnect and unlock the controls.
    if (!confirmed && cleanupPending()) {
      crumbs().add("tunnel", "disconnect_cleanup_pending", BreadcrumbLevel::warning);
      log("[ConnectionMixin] Native disconnect exceeded the UI wait budget; keeping disconnecting state until retained "
          "cleanup settles");
      log("[ConnectionMixin] Tunnel cleanup remains pending; connection controls stay disabled");
      co_return;
    }
    // Thrown only to reach the catch below, so an unconfirmed disconnect is presented in the same
    // way as a real error.
    if (!confirmed) throw AppException("Tunnel disconnect did not complete");
    QCoro::Task<void> finishing = finishDisconnect();
    co_await std::move(finishing);
    crumbs().addState("disconnect_complete");
  } catch (...) {
    error = std::current_exception();
  }
  if (!error || !*life) co_return;
  log("[ConnectionMixin] disconnect threw: " + LogRedactor::redact(error));
  crumbs().addError("disconnect_failed:" + ErrorCategory::of(error).label());
  const UserVisibleError presented = presentFailure(error, "disconnect");
  busy_ = false;
  if (!live()) co_return;
  status_ = ConnectionStatus::error;
  statusText_ = withDiagnosticCode(failureMessage(errorText(error)), presented.traceId);
  redraw();
}

// ---------------------------------------------------------------- connect path

QCoro::Task<void> ConnectionMixin::connectPath() {
  // The intent is registered before any check, so that a refused attempt also leaves a start and a
  // failed event.
  Life life = life_;
  ConnectIntent intent = registerIntent(selectedNode_ ? &*selectedNode_ : nullptr);
  recordEvent(ConnectionSessionEventType::start, intent, "explicit_connect");

  // Refused before busy_ is set and the generation raised, so there is nothing to undo. If the
  // account is both expired and out of traffic, expiry is the reason given.
  const bool expired = isSubscriptionExpired();
  if (expired || isTrafficExhausted()) {
    const UserVisibleError error =
        presentInternal(expired ? "subscription_expired" : "traffic_quota_exhausted", "connect-entitlement");
    const std::string message = expired ? captions_.subscriptionExpired() : captions_.trafficExhausted();
    const std::string shown = withDiagnosticCode(message, error.traceId);
    if (live()) {
      status_ = ConnectionStatus::error;
      statusText_ = shown;
      redraw();
    }
    recordConnectOutcome(intent, expired ? "subscription_expired" : "quota_exhausted", error.traceId);
    toast(ConnectionToast::warning, shown);
    co_return;
  }

  busy_ = true;
  // Raising the counter is what supersedes older connects: their generation no longer matches, and
  // current() turns false for them.
  const std::int64_t generation = ++connectGeneration_;
  // Despite its name this can hold a node that has never connected: until the first success it is
  // filled with the selected node as a fallback for display and history.
  if (!lastConnectedNode_) lastConnectedNode_ = selectedNode_;
  status_ = ConnectionStatus::connecting;
  statusText_ = captions_.connecting();
  redraw();

  std::exception_ptr error;
  try {
    if (selectedNode_) {
      ServerNode node = *selectedNode_;
      intents_.setNode(intent.id, node);
      // setNode changes the registry's record and not this local copy, so it is read back. If the
      // intent is no longer pending, the local copy is kept.
      intent = intents_.pending(intent.id).value_or(intent);
      QCoro::Task<void> connecting = connectWithNode(std::move(node), intent, true, generation);
      co_await std::move(connecting);
    } else {
      if (!setup_.subscriptions) throw AppException(UnavailableSubscriptionNodes::kText);
      std::vector<ServerNode> list;
      try {
        QCoro::Task<std::vector<ServerNode>> fetching = withTimeout(setup_.subscriptions->fetchNodes(false), kNodeFetchLimit, clock_);
        list = co_await std::move(fetching);
      } catch (const TimeoutException&) {
        // Turned into a named failure text so that the general handler below reports a failed node
        // fetch and not a bare timeout.
        throw AppException("subscription_fetch_timeout");
      }
      if (!*life) co_return;
      if (list.empty()) {
        const UserVisibleError presented = presentInternal("subscription_contains_no_nodes", "connect-node-discovery");
        recordConnectOutcome(intent, "no_nodes", presented.traceId);
        if (live()) {
          // The expiry is asked afresh, since time has passed during the fetch; an expired account
          // is then named in place of the missing servers.
          const std::string message = isSubscriptionExpired() ? captions_.subscriptionExpired() : captions_.noServers();
          const std::string shown = withDiagnosticCode(message, presented.traceId);
          status_ = ConnectionStatus::error;
          statusText_ = shown;
          redraw();
          toast(ConnectionToast::warning, shown);
        }
      } else {
        // With no selection made, the first node of the fetched list becomes the selection and is
        // connected to.
        nodes_ = list;
        selectedNode_ = list.front();
        ServerNode node = list.front();
        intents_.setNode(intent.id, node);
        intent = intents_.pending(intent.id).value_or(intent);
        QCoro::Task<void> connecting = connectWithNode(std::move(node), intent, true, generation);
        co_await std::move(connecting);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!*life) co_return;
  if (error) {
    // Reached by errors of the node fetch and by those runConnect lets escape. If runConnect
    // already recorded a failure, the record call below finds the intent withdrawn and adds
    // nothing.
    log("[ConnectionMixin] toggleConnection threw: " + errorText(error));
    const UserVisibleError presented = presentFailure(error, "connect-orchestration");
    recordConnectOutcome(intent, "connect_orchestration_failed", presented.traceId);
    if (live()) {
      status_ = ConnectionStatus::error;
      statusText_ = withDiagnosticCode(failureMessage(withoutExceptionMarkers(errorText(error))), presented.traceId);
      redraw();
    }
  }
  // runConnect leaves busy_ set when it refuses a connect early, so the controls are unlocked
  // here. After a full run finishConnect has already done so and this changes nothing.
  if (cleanupPending()) {
    presentCleanupPending(true);
  } else if (busy_ && generation == connectGeneration_) {
    // A newer connect that superseded this one keeps the controls disabled until it ends.
    busy_ = false;
    redraw();
  }
}

// Takes everything by value, and the mixin as a pointer, so the coroutine frame owns what it
// needs. The constant true only gives runInRequestScope<bool> a value to return.
QCoro::Task<bool> ConnectionMixin::runConnectInScope(ConnectionMixin* self, ServerNode node, ConnectIntent intent,
                                                     bool explicitConnect, std::int64_t generation,
                                                     std::shared_ptr<RequestScope> scope) {
  QCoro::Task<void> running = self->runConnect(std::move(node), std::move(intent), explicitConnect, generation, std::move(scope));
  co_await std::move(running);
  co_return true;
}

QCoro::Task<void> ConnectionMixin::connectWithNode(ServerNode node, ConnectIntent intent, bool explicitConnect,
                                                   std::int64_t generation, std::shared_ptr<RequestScope> scope) {
  // The lambda is not a coroutine itself: it passes copies on to runConnectInScope, so the running
  // connect does not depend on the lambda's captures staying alive.
  std::function<QCoro::Task<bool>(std::shared_ptr<RequestScope>)> body =
      [this, node = std::move(node), intent = std::move(intent), explicitConnect, generation](std::shared_ptr<RequestScope> open) {
        return runConnectInScope(this, node, intent, explicitConnect, generation, std::move(open));
      };
  QCoro::Task<bool> scoped = runInRequestScope<bool>(std::move(scope), std::move(body), clock_);
  (void)co_await std::move(scoped);
}

// ---------------------------------------------------------------- the orchestration

QCoro::Task<void> ConnectionMixin::runConnect(ServerNode node, ConnectIntent intent, bool explicitConnect,
                                              std::int64_t generation, std::shared_ptr<RequestScope> scope) {
  // Runs one connect in fixed order: refusals first, then connectBody, then error handling, then
  // finishConnect. The refusals return before activeConnectGeneration_ is set and skip
  // finishConnect, so each records its own outcome and the caller has to release busy_.
  Life life = life_;
  stages().beginFlow(intent.id);
  auto run = std::make_shared<ConnectRun>(ConnectRun{node, intent, explicitConnect, generation, std::move(scope), life});

  // A retained native cleanup refuses the connect.
  if (cleanupPending()) {
    const UserVisibleError error = presentInternal(kCleanupRaceText, "connect-cleanup-race", nullptr, run->scope);
    recordConnectOutcome(intent, "cleanup_pending", error.traceId);
    presentCleanupPending(true);
    if (current(*run)) toast(ConnectionToast::error, withDiagnosticCode(failureMessage(kCleanupRaceText), error.traceId));
    co_return;
  }

  // The remote kill switch of the policy bundle.
  BundleKillSwitch killSwitch;
  if (setup_.hooks.refreshKillSwitch) {
    std::exception_ptr statusError;
    try {
      QCoro::Task<BundleKillSwitch> asking = setup_.hooks.refreshKillSwitch();
      killSwitch = co_await std::move(asking);
    } catch (...) {
      statusError = std::current_exception();
    }
    if (!*life) co_return;
    // When the status cannot be fetched, the switch keeps its default-constructed value and that
    // decides the next check.
    if (statusError) log("[ConnectionMixin] policy bundle status unavailable: " + errorText(statusError));
  }
  if (killSwitch.engaged) {
    const bool zh = killSwitchChinese();
    const std::string message = servicePausedMessage(killSwitch, zh).value_or(
        zh ? "服务已被管理员暂停,请等待解除或联系客服" : "Service paused by administrator. Please wait or contact support.");
    const UserVisibleError error = presentInternal("connection refused by kill switch", "connect-kill-switch", nullptr, run->scope);
    const std::string shown = withDiagnosticCode(message, error.traceId, zh);
    // Recorded even if a newer connect has taken over; only the toast and the status text depend
    // on this run still being current.
    recordConnectOutcome(intent, "kill_switch_refused", error.traceId);
    if (current(*run)) {
      toast(ConnectionToast::error, shown);
      status_ = ConnectionStatus::disconnected;
      statusText_ = shown;
      redraw();
    }
    log("[ConnectionMixin] connect refused — kill switch engaged");
    co_return;
  }

  uploadTotalMb_ = downloadTotalMb_ = 0;
  if (generation == connectGeneration_) {
    showConnectingTo(node);
  }

  // TUN where the platform cannot give it: refused before anything starts.
  const WindowsTunPreflightStatus readiness = setup_.hooks.tunReadiness();
  // The mode is part of the test because the same readiness does not stop a connect in another
  // tunnel mode.
  if (storedTunnelMode() == TunnelMode::tun && (readiness == WindowsTunPreflightStatus::arm64Unsupported ||
                                                readiness == WindowsTunPreflightStatus::unavailable)) {
    const bool arm64 = readiness == WindowsTunPreflightStatus::arm64Unsupported;
    const UserVisibleError error = presentInternal(
        arm64 ? "Windows ARM64 TUN mode is unavailable" : "TUN mode is unavailable on this platform",
        arm64 ? "windows-arm64-tun" : "tun-unavailable", nullptr, run->scope);
    const std::string message =
        arm64 ? (chinese() ? "TUN 模式在 Windows ARM64 设备上不受支持，请改用系统代理模式"
                           : "TUN mode is not supported on Windows ARM64 devices — please use System Proxy mode instead")
              : (chinese() ? "TUN 模式在此平台上不可用，请改用系统代理模式"
                           : "TUN mode is not available on this platform — please use System Proxy mode instead");
    const std::string shown = withDiagnosticCode(message, error.traceId);
    recordConnectOutcome(intent, "platform_unsupported", error.traceId);
    if (live()) {
      status_ = ConnectionStatus::error;
      statusText_ = shown;
      redraw();
      toast(ConnectionToast::error, shown);
    }
    co_return;
  }
  // A missing driver is no refusal: only the status line changes and the connect goes on.
  if (readiness == WindowsTunPreflightStatus::wintunDriverMissing && storedTunnelMode() == TunnelMode::tun) {
    statusText_ = captions_.installingNetworkDriver();
    redraw();
  }

  crumbs().addState("connect_start platform=" + setup_.platform + " route=" + routeModeName(routeMode()) +
                    " protocol=" + node.protocol());
  // Set only after all refusals have passed. While it holds a value, presentCleanupPending is told
  // that a connect is under way, and finishConnect clears it.
  activeConnectGeneration_ = generation;

  // C++ does not allow co_await inside a catch handler, so the error is kept and handled after the
  // block, where the administrator prompt can be awaited.
  std::exception_ptr error;
  try {
    QCoro::Task<void> body = connectBody(run);
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  if (!*life) co_return;
  // Error handling and the prompt can throw as well. That error is held back until finishConnect
  // has run, as otherwise the active generation would stay set.
  std::exception_ptr escaped;
  if (error) {
    try {
      const std::optional<std::string> adminTrace = handleConnectError(*run, error);
      if (adminTrace) {
        QCoro::Task<void> prompting = promptTunAdministrator(*adminTrace);
        co_await std::move(prompting);
      }
    } catch (...) {
      escaped = std::current_exception();
    }
    if (!*life) co_return;
  }
  finishConnect(*run);
  if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<void> ConnectionMixin::connectBody(std::shared_ptr<ConnectRun> run) {
  // If the tunnel state cannot be read, the preflight is told that the tunnel is active.
  bool tunnelActive = true;
  try {
    tunnelActive = tunnel_.isTunnelActive();
  } catch (...) {
    log("[ConnectionMixin] native tunnel state unavailable before entry preflight: " + errorText(std::current_exception()));
  }
  if (!current(*run)) co_return;

  // Names the stage for the timeout report: if the watchdog fires while this is still the current
  // stage, the reason reads "connect_flow_timeout@entry_preflight".
  stages().mark("entry_preflight");
  {
    std::exception_ptr preflightError;
    try {
      // The preflight cannot stop a connect: its result is ignored and an error is only logged.
      QCoro::Task<bool> preflight = entryPool().connectPreflight(tunnelActive);
      (void)co_await std::move(preflight);
    } catch (...) {
      preflightError = std::current_exception();
    }
    if (!*run->life) co_return;
    if (preflightError) log("[ConnectionMixin] entry preflight failed: " + errorText(preflightError));
  }
  if (!current(*run)) co_return;

  // Set ahead of the call, before the result is known. judgeResult replaces it with the outcome,
  // and finishConnect with the tunnel's real state on every way out of this function.
  entryPool().setTunnelActive(true);
  const RouteMode mode = routeMode();
  // Has to be asked before connectHolding is called: a QCoro task starts running at the call, so
  // this connect could otherwise count itself among the connects in flight.
  const bool inPlace = isInPlaceSwitch(run->node, mode);
  // The port pre-check's waiting list, shown while this connect is current.
  auto waitingShown = std::make_shared<bool>(false);
  auto portWait = std::make_shared<Subscription>(portsAwaitingRelease().subscribe(
      [this, life = run->life, generation = run->generation, waitingShown](const std::optional<std::vector<int>>& ports) {
        if (!*life || !live() || generation != connectGeneration_) return;
        // A notice without ports matters only after a waiting text was shown; otherwise it would
        // overwrite the "connecting to" line for no reason.
        if (!ports && !*waitingShown) return;
        if (ports) {
          statusText_ = captions_.waitingForPorts(*ports);
          *waitingShown = true;
        } else {
          statusText_ = captions_.connecting();
          *waitingShown = false;
        }
        redraw();
      }));
  QCoro::Task<NodeSwitchOutcome> call = connectHolding(tunnel_, run->node, run->intent.id, run->explicitConnect, mode, portWait);
  NodeSwitchOutcome outcome;
  // An in-place switch is awaited without a limit. Any other connect that outlasts the watchdog
  // ends in a TimeoutException, which handleConnectError turns into the stuck-stage report.
  if (inPlace) {
    outcome = co_await std::move(call);
  } else {
    QCoro::Task<NodeSwitchOutcome> bounded = withTimeout(std::move(call), kConnectWatchdog, clock_);
    outcome = co_await std::move(bounded);
  }
  if (!*run->life) co_return;
  QCoro::Task<void> judging = judgeResult(run, std::move(outcome));
  co_await std::move(judging);
}

// Turns the tunnel's outcome into the recorded result, the shown state and the follow-up work. A
// run that is no longer current leaves the screen and the records alone, and finishConnect closes
// its intent.
QCoro::Task<void> ConnectionMixin::judgeResult(std::shared_ptr<ConnectRun> run, NodeSwitchOutcome outcome) {
  const ServerNode& node = run->node;
  // Stored before the check for a newer connect, because the tunnel did reach this node even if
  // the run has been superseded.
  if (outcome.targetConnected) lastConnectedNode_ = node;
  if (!current(*run)) co_return;

  bool connected = outcome.targetConnected || outcome.previousRetained;
  // Asked only when the outcome settles nothing: no switch result, not indeterminate, target not
  // connected and no cleanup pending.
  if (!outcome.switchOutcome && !outcome.switchIndeterminate && !outcome.targetConnected && !cleanupPending())
    connected = tunnel_.isTunnelActive();
  if (!current(*run)) co_return;

  std::optional<std::string> lastFailure = manager().session.lastErrorMessage;
  // An empty message counts as no message, so the texts below fall back properly.
  if (lastFailure && lastFailure->empty()) lastFailure.reset();
  const bool cleanup = cleanupPending();
  // A pending cleanup overrides any sign of a connection, so the state ends up as disconnecting.
  if (cleanup) connected = false;
  entryPool().setTunnelActive(connected);
  crumbs().addState("connect_result target=" + boolWord(outcome.targetConnected) + " retained=" +
                    boolWord(outcome.previousRetained) + " connected=" + boolWord(connected) +
                    " cleanup=" + boolWord(cleanup));

  // While connected, the route mode comes from the running session, which can differ from the
  // stored setting.
  const RouteMode shownRoute = connected ? manager().session.routeMode : routeMode();
  ServerNode shownNode = node;
  // When the target was not reached, the name shown is that of the node actually running, then the
  // last connected one, then the selected one.
  if (!outcome.targetConnected) {
    if (auto running = tunnel_.currentNode()) {
      shownNode = *running;
    } else if (lastConnectedNode_) {
      shownNode = *lastConnectedNode_;
    } else if (selectedNode_) {
      shownNode = *selectedNode_;
    }
  }

  std::string message;
  if (outcome.previousRetained) {
    if (lastFailure) {
      message = failureMessage(*lastFailure);
    } else if (outcome.switchOutcome && outcome.switchOutcome->status == EgressSwitchStatus::superseded) {
      message = captions_.switchSuperseded();
    } else {
      message = captions_.switchPreflightFailed();
    }
  } else if (connected) {
    message = captions_.disconnected();
  } else {
    message = failureMessage(lastFailure.value_or(""));
  }

  // Keeping the previous session is not a success: the user stays connected, but this intent is
  // recorded as failed with the label previous_session_retained.
  const bool success = outcome.targetConnected && connected && !cleanup;
  std::string shown = message;
  if (success) {
    const std::optional<ConnectIntent> previous =
        intents_.claim(run->intent.id, run->scope ? std::optional<std::string>(run->scope->scopeId()) : std::nullopt);
    // Claiming makes this intent the active session, and the one it displaces gets its ended event
    // here, since no disconnect ran for it.
    if (previous && previous->id != run->intent.id) {
      const auto since = previous->claimedAt ? *previous->claimedAt : previous->createdAt;
      recordEvent(ConnectionSessionEventType::ended, *previous, "replaced_by_new_session", std::nullopt, nullptr,
                  std::nullopt, millisSince(since, clock_.now()));
    }
    // Read back after the claim so that the event carries the registry's copy of the intent and
    // not the run's older one.
    const ConnectIntent claimed = intents_.active().value_or(run->intent);
    recordEvent(ConnectionSessionEventType::connected, claimed, "connected", std::nullopt, nullptr, outcome.switchOutcome);
    run->outcomeRecorded = true;
  } else {
    // Diagnostics get the raw failure text where there is one; the user sees the translated
    // message with the trace code added.
    const std::string failureText = lastFailure.value_or(message);
    json details = setup_.hooks.connectFailureDetails ? setup_.hooks.connectFailureDetails(run->intent, failureText)
                                                      : json{{"failure", failureText}};
    const UserVisibleError error =
        presentInternal(failureText, outcome.previousRetained ? "node-switch" : "connect", details, run->scope);
    shown = withDiagnosticCode(message, error.traceId);
    const std::string label = outcome.previousRetained ? "previous_session_retained"
                              : cleanup                ? "cleanup_pending"
                                                       : "connect_failed";
    run->outcomeRecorded = recordConnectOutcome(run->intent, label, error.traceId, details, outcome.switchOutcome);
  }

  lastConnectResultAt_ = clock_.monotonicNow();
  // The setting follows the session that is really running, and is written only when it differs.
  if (connected && routeMode() != shownRoute) routeModes().setRouteMode(shownRoute);
  // The selection follows the node in use. After a plain failure it stays as it was, so the next
  // press tries the same node.
  if (outcome.targetConnected) {
    selectedNode_ = node;
  } else if (outcome.previousRetained) {
    selectedNode_ = shownNode;
  }
  if (cleanup) {
    status_ = ConnectionStatus::disconnecting;
    statusText_ = captions_.disconnecting();
  } else if (connected) {
    status_ = ConnectionStatus::connected;
    statusText_ = captions_.connectedTo(shownNode.name(), shownRoute);
  } else {
    status_ = ConnectionStatus::error;
    statusText_ = shown;
  }
  redraw();

  // The port prompt is for plain failures only, not for a retained session or a pending cleanup.
  // The intent's creation time is passed along to tie the prompt to this attempt.
  if (!success && !connected && !cleanup) {
    if (std::optional<PortConflictPrompt> prompt = pendingPortConflictPrompt(run->intent.createdAt); prompt && live()) {
      QCoro::Task<void> presenting = presenter_.presentPortConflict(std::move(*prompt));
      co_await std::move(presenting);
      if (!*run->life) co_return;
    }
  }

  if (connected) {
    // Kept when already set, so switching nodes within a running session does not restart the
    // uptime.
    if (!connectedSince_) connectedSince_ = clock_.now();
    startStatusTimer();
    if (setup_.hooks.refreshPolicyBundlesNow) setup_.hooks.refreshPolicyBundlesNow();
    if (outcome.previousRetained) {
      toast(ConnectionToast::warning, message);
    } else if (outcome.notice) {
      toast(ConnectionToast::warning, *outcome.notice);
    }
  } else {
    // With the start time gone, a later recordHistory writes nothing for this failed attempt.
    connectedSince_.reset();
    uploadTotalMb_ = downloadTotalMb_ = 0;
    if (lastFailure) log("[ConnectionMixin] connect failed: " + *lastFailure);
    if (!cleanup) toast(ConnectionToast::error, shown);
  }
}

// Records a thrown connect error according to its type. Only the missing administrator right
// returns a trace id, which tells runConnect to show the prompt; the other cases set the status
// text here and return nothing.
std::optional<std::string> ConnectionMixin::handleConnectError(ConnectRun& run, const std::exception_ptr& error) {
  connectedSince_.reset();
  uploadTotalMb_ = downloadTotalMb_ = 0;
  try {
    std::rethrow_exception(error);
  } catch (const WindowsTunRequiresAdminException&) {
    const UserVisibleError presented = presentFailure(error, "windows-tun-admin", nullptr, run.scope);
    run.outcomeRecorded = recordConnectOutcome(run.intent, "windows_admin_required", presented.traceId);
    return presented.traceId;
  } catch (const TimeoutException&) {
    // Must be read before the outcome is recorded, because recordConnectOutcome finishes the stage
    // flow.
    const std::optional<std::string> stage = stages().currentStage();
    const std::optional<long long> elapsed = stages().stageElapsedMs();
    const std::string stuck = stage.value_or("start");
    // The 60s is fixed text and is not derived from kConnectWatchdog, so the two have to be
    // changed together.
    crumbs().addError("connect_timeout:60s@" + stuck);
    const std::string reason = "connect_flow_timeout@" + stuck;
    json details = setup_.hooks.connectFailureDetails ? setup_.hooks.connectFailureDetails(run.intent, reason)
                                                      : json{{"failure", reason}};
    // Adding a key to a JSON string or array would throw, so details of any other kind are
    // replaced by an empty object first.
    if (!details.is_object()) details = json::object();
    details["stuck_stage"] = stuck;
    if (elapsed) details["stage_elapsed_ms"] = *elapsed;
    const UserVisibleError presented = presentFailure(error, "connect-timeout", details, run.scope);
    run.outcomeRecorded = recordConnectOutcome(run.intent, "timeout", presented.traceId, details);
    if (live()) {
      status_ = ConnectionStatus::error;
      statusText_ = withDiagnosticCode(failureMessage(reason), presented.traceId);
      redraw();
    }
  } catch (...) {
    log("[ConnectionMixin] connect threw: " + errorText(error));
    crumbs().addError("connect_failed:" + ErrorCategory::of(error).label());
    const std::string text = errorText(error);
    json details = setup_.hooks.connectFailureDetails ? setup_.hooks.connectFailureDetails(run.intent, text)
                                                      : json{{"failure", text}};
    const UserVisibleError presented = presentFailure(error, "connect", details, run.scope);
    run.outcomeRecorded = recordConnectOutcome(run.intent, "exception", presented.traceId, details);
    if (live()) {
      status_ = ConnectionStatus::error;
      statusText_ = withDiagnosticCode(failureMessage(text), presented.traceId);
      redraw();
    }
  }
  return std::nullopt;
}

QCoro::Task<void> ConnectionMixin::promptTunAdministrator(std::string traceId) {
  if (!live()) co_return;
  Life life = life_;
  // Read once, so the status line, the prompt and the later notice stay in one language even if
  // the locale changes while the prompt is open.
  const bool zh = chinese();
  status_ = ConnectionStatus::error;
  statusText_ = withDiagnosticCode(std::string(tunAdminNoticeText(TunAdminNotice::adminRequired, zh)), traceId, zh);
  redraw();

  TunAdministratorPrompt prompt = tunAdministratorPrompt(zh);
  prompt.message = withDiagnosticCode(prompt.message, traceId, zh);
  QCoro::Task<bool> confirming = presenter_.confirmTunAdministrator(std::move(prompt));
  const bool confirmed = co_await std::move(confirming);
  if (!*life || !confirmed || !live()) co_return;

  QCoro::Task<ElevatedRestartResult> restarting = setup_.tunPreflight->restartElevated();
  const ElevatedRestartResult result = co_await std::move(restarting);
  // After a spawned restart there is nothing left to show, so the status stays as it is.
  if (!*life || !live() || result == ElevatedRestartResult::spawned) co_return;
  if (result == ElevatedRestartResult::granted) {
    // Only noted here, because this connect is still winding down with busy_ set. toggleConnection
    // starts the new one after connectPath has returned.
    connectAgainAfterGrant_ = true;
    co_return;
  }
  const TunAdminNotice notice =
      result == ElevatedRestartResult::cancelled ? TunAdminNotice::elevationCancelled : TunAdminNotice::restartFailed;
  statusText_ = withDiagnosticCode(std::string(tunAdminNoticeText(notice, zh)), traceId, zh);
  redraw();
}

// Last step of each run that got past the refusals, whether it succeeded, failed or was
// superseded. It does not await, so no other connect can slip in between its steps.
void ConnectionMixin::finishConnect(ConnectRun& run) {
  try {
    entryPool().setTunnelActive(tunnel_.isTunnelActive());
  } catch (...) {
    log("[ConnectionMixin] unable to restore tunnel-active state: " + errorText(std::current_exception()));
  }
  if (!run.outcomeRecorded) recordConnectOutcome(run.intent, "superseded_or_cancelled");
  // Only the run's own mark is removed; a newer connect's stays. This comes before
  // presentCleanupPending, which reads the mark to choose between reconnecting and disconnecting.
  if (activeConnectGeneration_ == run.generation) activeConnectGeneration_.reset();
  if (cleanupPending()) {
    presentCleanupPending(true);
  } else if (busy_ && run.generation == connectGeneration_) {
    busy_ = false;
    redraw();
  }
}

}  // namespace kq
