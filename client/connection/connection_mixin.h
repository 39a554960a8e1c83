#pragma once
// ConnectionMixin: the shell's side of connecting, as a model without widgets. It owns what the
// home screen, the banners and the tray read (status, its text, busy, uptime, rates and totals, the
// 1 s traffic tick), decides in which order a connect is refused, prepared, run and judged, and
// records what happened at every exit (connect intents, session events, outcomes, breadcrumbs,
// log lines). It follows the engine without the user too: the start-up adoption, the recovery
// flag's automatic reconnect, an unexpected stop. It talks to `Tunnel` and reads `MirdCore`; toasts,
// notifications, dialogs and redraws go to a presenter the shell implements. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/connection_session_event.h"
#include "client/connection/connect_intent.h"
#include "client/connection/records/connect_stages.h"
#include "client/connection/connection_status_texts.h"
#include "client/connection/core_failure.h"
#include "client/connection/node_switch_outcome.h"
#include "client/connection/port_preflight.h"
#include "client/connection/traffic_log_record.h"
#include "client/connection/tun_administrator_prompt.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/connection_enums.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/enums/shell_enums.h"
#include "client/nodes/route_mode_controller.h"
#include "client/nodes/model/server_node.h"
#include "client/nodes/tun_rule_routing_probe.h"
#include "client/system_route/tun_preflight.h"

namespace kq {

class AppLocalizations;
class DiagBreadcrumbs;
class EntryPool;
class MirdCore;
class PreferencesStore;
class RequestScope;
class SubscriptionNodes;
class Tunnel;

// What the controls show; the shell's presentation states.
using ConnectionStatus = ShellStatus;

// One status tick as the speed display reads it.
struct TrafficTick {
  std::int64_t uptimeSeconds = 0;
  double uploadRate = 0;    // MiB/s
  double downloadRate = 0;  // MiB/s
  bool operator==(const TrafficTick&) const = default;
};

enum class ConnectionToast { info, warning, error };

// The shell's view as the mixin needs it. Everything but the two awaitables is synchronous.
class ConnectionPresenter {
 public:
  virtual ~ConnectionPresenter() = default;
  // The view is built and not disposed; state changes, toasts and dialogs need it.
  virtual bool live() const = 0;
  virtual void redraw() = 0;
  virtual void showToast(ConnectionToast kind, const std::string& text) = 0;
  virtual bool windowVisible() const = 0;
  // A desktop notification; throws when it cannot be shown.
  virtual void showDesktopNotification(const std::string& id, const std::string& title, const std::string& body) = 0;
  // The port-conflict dialog (the shell's port-conflict handler).
  virtual QCoro::Task<void> presentPortConflict(PortConflictPrompt prompt) = 0;
  // The administrator confirmation of a TUN connect that needs elevation: true when the user
  // asks for the elevated restart.
  virtual QCoro::Task<bool> confirmTunAdministrator(TunAdministratorPrompt prompt) = 0;
  // The tray redraws its icon and menu for the engine's running flag.
  virtual void tunnelStateChanged(bool active) = 0;
  // After a finished disconnect: the account data is fetched again, not awaited.
  virtual void refreshAccountData() = 0;
};

// The account data the entitlement checks read; none while it is not loaded.
struct AccountUsage {
  std::int64_t planId = 0;
  std::int64_t expiresAt = 0;       // Unix seconds; 0 never expires
  std::int64_t usedBytes = 0;       // upload plus download
  std::int64_t allowanceBytes = 0;  // 0: no allowance
};

// One connection-session event with what the event report takes besides it.
struct ConnectionSessionRecord {
  ConnectionSessionEvent event;
  std::optional<std::string> traceId;  // the presented error's
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  std::optional<NativeEgressSwitchResult> switchOutcome;
};

// Steps owned by services that are wired in later; each default is stated.
struct ConnectionMixinHooks {
  // The event report of a session event (default: a log line) and the flow upload after a failed
  // outcome (default: nothing).
  std::function<void(const ConnectionSessionRecord& record)> recordSessionEvent;
  std::function<void()> requestFlowUpload;
  // The details of a failed connect (default: {"failure": text}).
  std::function<nlohmann::ordered_json(const ConnectIntent& intent, const std::string& failureText)>
      connectFailureDetails;
  // The policy bundle status, refreshed (default: not engaged), and one fetch cycle after a
  // successful connect, not awaited (default: the manager's).
  std::function<QCoro::Task<BundleKillSwitch>()> refreshKillSwitch;
  std::function<void()> refreshPolicyBundlesNow;
  // The TUN preflight's status for the stored tunnel mode (default: TunPreflight::platform()).
  std::function<WindowsTunPreflightStatus()> tunReadiness;
  // Upload and download MiB/s since the previous call (default: the tunnel's).
  std::function<QCoro::Task<std::pair<double, double>>()> trafficRates;
  // The in-place gate of the transactional egress layer (default: the manager's).
  std::function<bool(const ServerNode& node, RouteMode routeMode)> transactionalGate;
  // The recovery after an unexpected stop: whether it runs now (default: the manager's
  // recovering flag) and its stream (default: the manager's fail-closed notifier, which carries it).
  std::function<bool()> recovering;
  ObservableValue<bool>* recoveringStream = nullptr;
  // Writes a finished session to the history (default: SettingsService's history).
  std::function<QCoro::Task<void>(TrafficLogRecord record)> addHistory;
  // The capability read behind the TUN rule-mode test (default: the manager's, forced).
  TunRuleRoutingProbe::ProbeAction probeTunRuleRouting;
  std::function<void(const std::string& line)> log;  // default appLog
};

struct ConnectionMixinSetup {
  Tunnel* tunnel = nullptr;                   // required; its manager is the MirdCore read
  ConnectionPresenter* presenter = nullptr;   // required
  Clock* clock = nullptr;                     // default the manager's
  ConnectIntentRegistry* intents = nullptr;   // default the process's
  const AppLocalizations* texts = nullptr;    // none: English captions
  EntryPool* entryPool = nullptr;             // default EntryPool::instance()
  SubscriptionNodes* subscriptions = nullptr; // the node fetch of a connect without a selection
  DiagBreadcrumbs* breadcrumbs = nullptr;     // default the process's
  ConnectStageTracker* stages = nullptr;      // default the process's
  std::string platform;                       // default the platform profile's name
  // Marks the start-up auto-connect's claim superseded (AuthGate::releaseAutoConnect).
  std::function<void()> supersedeStartupAutoConnect;
  std::function<TunnelMode()> tunnelMode;                    // default SettingsService's
  std::function<std::string()> storedRouteMode;              // default SettingsService's
  std::function<QCoro::Task<void>(std::string mode)> storeRouteMode;  // default SettingsService's
  std::function<std::optional<AccountUsage>()> accountUsage;  // none: not loaded
  TunPreflight* tunPreflight = nullptr;                       // default TunPreflight::platform()
  ConnectionMixinHooks hooks;
};

class ConnectionMixin {
 public:
  static constexpr std::chrono::seconds kStatusTickInterval{1};
  static constexpr std::chrono::seconds kConnectWatchdog{60};
  static constexpr std::chrono::seconds kNodeFetchLimit{15};
  static constexpr std::chrono::seconds kCleanupWait{15};
  static constexpr std::chrono::seconds kTunCleanupWait{30};
  static constexpr std::chrono::milliseconds kTunnelStateLimit{500};
  static constexpr std::chrono::seconds kInitialStateLimit{2};
  static constexpr std::chrono::milliseconds kResultSettle{500};
  static constexpr std::chrono::milliseconds kConnectNodeSettle{300};

  explicit ConnectionMixin(ConnectionMixinSetup setup);
  ~ConnectionMixin();
  ConnectionMixin(const ConnectionMixin&) = delete;
  ConnectionMixin& operator=(const ConnectionMixin&) = delete;

  // Subscribes to the engine's running, recovering and cleanup-pending flags (once).
  void attach();

  // --- state the controls read ---
  ConnectionStatus status() const { return status_; }
  const std::string& statusText() const { return statusText_; }
  bool busy() const { return busy_; }
  std::int64_t connectGeneration() const { return connectGeneration_; }
  const std::optional<std::int64_t>& activeConnectGeneration() const { return activeConnectGeneration_; }
  const std::optional<ServerNode>& selectedNode() const { return selectedNode_; }
  const std::optional<ServerNode>& lastConnectedNode() const { return lastConnectedNode_; }
  const std::vector<ServerNode>& nodes() const { return nodes_; }
  RouteMode routeMode();
  const std::optional<std::chrono::system_clock::time_point>& connectedSince() const { return connectedSince_; }
  std::int64_t uptimeSeconds() const { return uptimeSeconds_; }
  double uploadRate() const { return uploadRate_; }
  double downloadRate() const { return downloadRate_; }
  double uploadTotalMb() const { return uploadTotalMb_; }
  double downloadTotalMb() const { return downloadTotalMb_; }
  bool statusTimerRunning() const { return statusTimer_.active(); }
  bool recoveringShown() const { return recoveringShown_; }
  ObservableValue<TrafficTick> trafficTicks{TrafficTick{}};

  // The shell's node list and its choice.
  void setNodes(std::vector<ServerNode> nodes) { nodes_ = std::move(nodes); }
  void selectNode(std::optional<ServerNode> node) { selectedNode_ = std::move(node); }

  // --- connect and disconnect ---
  // The primary button and the tray's connect item; completes when the connect or disconnect
  // finished or was refused. Errors are handled inside.
  QCoro::Task<void> toggleConnection();
  // runConnect inside the caller's request scope, or a new one.
  QCoro::Task<void> connectWithNode(ServerNode node, ConnectIntent intent, bool explicitConnect, std::int64_t generation,
                                    std::shared_ptr<RequestScope> scope = nullptr);
  QCoro::Task<void> runConnect(ServerNode node, ConnectIntent intent, bool explicitConnect, std::int64_t generation,
                               std::shared_ptr<RequestScope> scope = nullptr);
  // After a finished disconnect: the history, the tick, the session end and the disconnected state.
  // One runs at a time; later callers join it.
  QCoro::Task<void> finishDisconnect();
  // A teardown the shell asks for (revoked access, new local ports): busy while the tunnel goes
  // down, so the engine's stop is not taken for an unexpected one, then the finished disconnect.
  // True when the tunnel confirmed it. Raises what the disconnect raises.
  QCoro::Task<bool> disconnectAndFinish();
  // The error state with the shell's own text (the connection controls are released).
  void showError(const std::string& text);
  void presentCleanupPending(bool pending);
  // True at once without a retained cleanup; else whether it settled within 15 s (30 s in TUN mode).
  QCoro::Task<bool> waitForRetainedCleanup();
  // A TUN connect refused for want of administrator rights: the error state, the confirmation, and
  // on the user's word the elevated restart (the process ends when it started), or on Linux the
  // capability grant, after which the connect starts again. Only while live.
  QCoro::Task<void> promptTunAdministrator(std::string traceId);
  // Starts the 1 s status tick anew (a running one is cancelled first).
  void startStatusTimer();
  void cancelStatusTimer();
  // One status tick (the timer runs it every second while connected).
  QCoro::Task<void> statusTick();
  // Writes the ending session to the history and resets the session's start and totals. Never throws.
  QCoro::Task<void> recordHistory();

  bool isInPlaceSwitch(const ServerNode& node, RouteMode routeMode);
  bool isSubscriptionExpired() const;
  bool isTrafficExhausted() const;
  // The localized message of a failure text.
  std::string failureMessage(const std::string& failureText) const;

  // --- start-up, recovery, unexpected stop ---
  // The desktop network recovery, as an exclusive operation of the tunnel's queue.
  QCoro::Task<void> recoverDesktopNetworking();
  // The recovery, then the initial check; the entry pool is scoped when either failed.
  QCoro::Task<void> runStartup();
  QCoro::Task<void> checkInitialTunnelState();
  void onRecoveringChanged(bool recovering);
  void onTunnelStateChanged(bool active);
  void notifyUnexpectedDisconnectWhileHidden();

  // --- node and route-mode switching ---
  // Connects the node; explicit supersedes a running connect, otherwise it never interrupts.
  QCoro::Task<void> connectNode(ServerNode node, bool explicitConnect = false);
  // The home screen's global/rule switch; a running session reconnects without being waited for.
  void switchRouteMode(RouteMode mode);
  void setRouteMode(RouteMode mode);
  void resyncRouteMode();
  bool isTunRuleModeUnsupported();
  TunRuleRoutingProbe* tunRuleModeProbe() { return probe_.get(); }
  RouteModeController& routeModes();

  Clock& clock() const { return clock_; }
  Tunnel& tunnel() const { return tunnel_; }
  MirdCore& manager() const;

 private:
  using Life = std::shared_ptr<bool>;
  struct ConnectRun;

  bool live() const;
  bool chinese() const;
  bool killSwitchChinese() const;
  // The connecting presentation naming the node, redrawn.
  void showConnectingTo(const ServerNode& node);
  void redraw();
  // The controls disabled while the engine's own work (a cleanup, a recovery) decides: no tick,
  // busy, the status and, when given, its text.
  void holdControls(ConnectionStatus status, std::optional<std::string> text);
  void toast(ConnectionToast kind, const std::string& text);
  void log(const std::string& line) const;
  DiagBreadcrumbs& crumbs() const;
  ConnectStageTracker& stages() const;
  EntryPool& entryPool() const;
  bool cleanupPending() const;
  TunnelMode storedTunnelMode() const;
  std::string tunnelModeLabel() const;
  static std::string routeModeName(RouteMode mode);
  bool isRecovering() const;
  std::string withDiagnosticCode(const std::string& message, const std::string& traceId) const;
  std::string withDiagnosticCode(const std::string& message, const std::string& traceId, bool zh) const;
  bool current(const ConnectRun& run) const;
  void zeroRates();
  void finishStage(const std::string& intentId, const std::string& outcome);

  // Session records.
  void recordEvent(ConnectionSessionEventType type, const ConnectIntent& intent, const std::string& label,
                   std::optional<std::string> traceId = std::nullopt, nlohmann::ordered_json details = nullptr,
                   std::optional<NativeEgressSwitchResult> switchOutcome = std::nullopt,
                   std::optional<std::int64_t> durationMs = std::nullopt);
  // Withdraws the intent and records its failed event; false when it was withdrawn already.
  bool recordConnectOutcome(const ConnectIntent& intent, const std::string& label,
                            std::optional<std::string> traceId = std::nullopt, nlohmann::ordered_json details = nullptr,
                            std::optional<NativeEgressSwitchResult> switchOutcome = std::nullopt);
  // Ends the active intent's session with the label, when there is one.
  void recordSessionEnded(const std::string& label);
  ConnectIntent registerIntent(const ServerNode* node);

  QCoro::Task<void> disconnectPath();
  QCoro::Task<void> connectPath();
  QCoro::Task<void> finishDisconnectOnce();
  // Steps 8 to 11 of a connect; returns early when superseded.
  QCoro::Task<void> connectBody(std::shared_ptr<ConnectRun> run);
  QCoro::Task<void> judgeResult(std::shared_ptr<ConnectRun> run, NodeSwitchOutcome outcome);
  // The error handler; the trace id when the administrator prompt must follow.
  std::optional<std::string> handleConnectError(ConnectRun& run, const std::exception_ptr& error);
  void finishConnect(ConnectRun& run);
  void recoveringSettled();
  void adoptRunningSession();
  void unexpectedDisconnect();
  std::optional<ConnectIntent> activeIntent() const;
  static QCoro::Task<bool> runConnectInScope(ConnectionMixin* self, ServerNode node, ConnectIntent intent,
                                             bool explicitConnect, std::int64_t generation,
                                             std::shared_ptr<RequestScope> scope);

  ConnectionMixinSetup setup_;
  Tunnel& tunnel_;
  ConnectionPresenter& presenter_;
  ConnectionStatusTexts captions_;
  Clock& clock_;
  ConnectIntentRegistry& intents_;
  Life life_ = std::make_shared<bool>(true);
  bool attached_ = false;

  ConnectionStatus status_ = ConnectionStatus::disconnected;
  std::string statusText_;
  bool busy_ = false;
  bool connectAgainAfterGrant_ = false;  // set by the administrator prompt, taken by the press that led to it
  std::int64_t connectGeneration_ = 0;
  std::optional<std::int64_t> activeConnectGeneration_;
  std::optional<ServerNode> selectedNode_;
  std::optional<ServerNode> lastConnectedNode_;
  std::vector<ServerNode> nodes_;
  std::optional<std::chrono::system_clock::time_point> connectedSince_;
  std::int64_t uptimeSeconds_ = 0;
  double uploadRate_ = 0, downloadRate_ = 0;
  double uploadTotalMb_ = 0, downloadTotalMb_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastConnectResultAt_;
  TimerHandle statusTimer_;
  bool tickInFlight_ = false;
  SingleFlightTask<void> pendingDisconnectFinish_;
  // The registry keeps the active intent after its session ended; this one was ended already.
  std::optional<std::string> endedIntentId_;
  TimerHandle flowUploadTimer_;
  bool recoveringShown_ = false;

  std::unique_ptr<TunRuleRoutingProbe> probe_;
  std::unique_ptr<RouteModeController> routeModes_;
  Subscription runningSubscription_, recoveringSubscription_, cleanupSubscription_;
};

// The pending TUN reconnect record an elevated restart may leave behind.
inline constexpr const char* kPendingTunReconnectKey = "mird_core_pending_tun_reconnect_v1";
inline constexpr std::chrono::milliseconds kPendingTunReconnectValidity{300000};

// The stored record's text as an object still valid now for the airport; none (with the reason
// logged) when it is stale, for another airport or not an object. Outside input: never throws.
std::optional<nlohmann::ordered_json> parsePendingTunReconnectRecord(std::string_view text,
                                                                     std::chrono::system_clock::time_point now,
                                                                     const std::string& airportId,
                                                                     const std::function<void(const std::string&)>& log);
// Takes the record while `stillWanted` holds (asked before and after reading): a record that was
// read is deleted, valid or not; one that is no longer wanted is left stored.
std::optional<nlohmann::ordered_json> takePendingTunReconnect(PreferencesStore& store, Clock& clock,
                                                             const std::string& airportId,
                                                             const std::function<bool()>& stillWanted,
                                                             const std::function<void(const std::string&)>& log);

}  // namespace kq
