#pragma once
// MirdCore, the connection service: the one object that owns the native core's run state. It holds
// the session (mode, nodes, ports, listeners), the teardown state (the single-flight native stop
// and cleanup, cleanup pending with its bounded automatic retries, the first failed step), the
// fail-closed flags and their observables, the lifecycle lock, and the core's set-up (initialiser,
// file log bridge, capabilities). Connect and switch come later; they read and write the same state.
//
// The fields are public in sub-records because the connection flows, probes and screens read and
// write them directly. UI thread only, except where a method says otherwise.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/bypass_reconciler.h"
#include "client/connection/connect_fences.h"
#include "client/connection/core_failure_detail.h"
#include "client/connection/inbound_listener.h"
#include "client/connection/kelvora_report.h"
#include "client/connection/lane_state.h"
#include "client/connection/lane_status_registry.h"
#include "client/connection/lane_swap.h"
#include "client/connection/liveness_probe_parts.h"
#include "client/connection/node_switch_outcome.h"
#include "client/connection/port_preflight.h"
#include "client/connection/runtime_contract.h"
#include "client/connection/runtime_status_document.h"
#include "client/connection/tun_event_notifier.h"
#include "client/core/core_initializer.h"
#include "client/core/core_log_bridge.h"
#include "client/foundation/async/async_lock.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/connection_enums.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/lanes/liveness_probe_policy.h"
#include "client/nodes/server_node.h"
#include "client/routing/geo/core_capabilities.h"

namespace kq {

class Connectivity;
class CrashReport;
class LastConnectFailure;
class SystemProxyOps;
class ZuvavOroz;

using json = nlohmann::ordered_json;

// What a teardown could confirm. stopResult: the native stop's code; -1 when the call gave none or
// a core-owned TUN stop threw; 0 when nothing had to be stopped.
struct CoreTeardownResult {
  bool networkingStopped = false;
  bool coreStopped = false;
  std::int64_t stopResult = -1;
  bool confirmed() const { return networkingStopped && coreStopped; }
  bool operator==(const CoreTeardownResult&) const = default;
};
using CleanupResult = CoreTeardownResult;

// The automatic cleanup retry budget: 2 s, 5 s, 10 s, then nothing until reset.
class TunnelCleanupRetrySchedule {
 public:
  static constexpr std::chrono::milliseconds kDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                           std::chrono::seconds(10)};
  std::optional<std::chrono::milliseconds> next() {
    if (index_ >= std::size(kDelays)) return std::nullopt;
    return kDelays[index_++];
  }
  void reset() { index_ = 0; }
  std::size_t nextIndex() const { return index_; }

 private:
  std::size_t index_ = 0;
};

// Steps that belong to services not built yet; each does nothing (or answers "none") while unset.
struct MirdCoreHooks {
  std::function<void()> scheduleLateLanePoolCheck;   // the late lane pool re-examines a pending pool
  std::function<void()> dropLateLanePoolPending;     // user disconnect: drop pending pool, raise generation
  std::function<void()> requestFlowUpload;           // flow observability uploader, not awaited
  std::function<void()> shutdownHubrinTraffic;       // traffic reader and daemon stop, not awaited
  std::function<QCoro::Task<void>()> closeHubrinTransports;  // before the native stop, 2 s limit
  std::function<void()> releaseLanePin;              // entry-pool pin held by the lane state
  // The entry pool: the pools whose pin is durable (none: no pools), the re-pin of the lane state
  // for a switched node, and the confirmation of a lane's new member.
  std::function<std::set<std::string>()> durablyPinnedPools;
  std::function<void(LaneState& state, const ServerNode& entryNode, const ServerNode& requestedNode,
                     const std::optional<std::string>& poolKey, bool laneSplit, const LaneSplitPlan& plan)>
      selectLanePoolEntry;
  std::function<void(const ServerNode& requestedNode, EntryLaneKind lane)> confirmLanePoolBinding;
  // The session's outbounds for a dedicated-lane node and a plan; default the configuration builder's.
  LaneOutboundsBuilder buildLaneOutbounds;
  // The 5 s lane health tick body (lanes subsystem).
  std::function<QCoro::Task<void>(std::int64_t generation)> laneHealthTick;
  // In a TUN session: makes sure the nodes' hosts are bypassed before a lane swap; whether they are.
  std::function<QCoro::Task<bool>(std::vector<ServerNode> nodes)> laneSwapBypass;
  // The lane artefacts re-applied after a committed switch.
  std::function<void()> restartLaneRulesScheduler;
  std::function<void()> reapplyLaneRuleSet;
  std::function<void()> reapplyLaneIpSet;
  std::function<void(const ServerNode& entryNode)> startTunMemoryWatchdog;
  std::function<void()> resetLaneRulesScheduler;
  std::function<void(const json& descriptor)> releaseLaneRuleSet;
  std::function<void(const json& descriptor)> releaseLaneIpSet;  // also cancels its pending operation
  std::function<void()> removeControlPlaneListeners;  // the three bypass-reconcile listeners
  std::function<void()> stopSystemProxyWatchdog;
  std::function<void()> cancelPendingReconnect;
  std::function<void()> stopSessionMonitors;          // health monitor, recheck generation, entry reports
  std::function<std::optional<std::int64_t>()> loginGeneration;  // session data cache
  std::function<std::string()> currentAirportId;                 // trimmed; built-in default when empty
  std::function<std::optional<std::string>()> routeModeSetting;  // stored route mode
  // Policy bundle status: the administrator-pause flag; a core without bundle functions has none.
  std::function<std::optional<bool>()> servicePaused;
  // A failed start-up sweep: its one-time report (by failure key) and the tunnel's diagnostics.
  std::function<void(const CoreFailureDetail& failure)> reportStartupRecoveryFailure;
  std::function<void(std::exception_ptr error, const std::string& message)> recordFinalizationDiagnostics;
  // Queues an operational error (source "mird_core_service"); default: a log line.
  std::function<void(const json& details, const std::string& kind, const std::string& message)> reportRecoveryTelemetry;
  // One kelvora entry quality report (entry pool subsystem); unset: "not available", a failure.
  std::function<QCoro::Task<bool>()> reportKelvoraEntryQuality;
  // The bypass reconciliation body (resolve, diff, core update).
  std::function<QCoro::Task<void>(std::string reason)> reconcileTunBypass;
  std::function<void(const std::string& reason, const json& details)> recordLaneDiagnostic;
  // The liveness probe of a healthy status tick (lanes subsystem), not awaited.
  std::function<void()> runLivenessProbe;
  // The recovery after an unexpected core stop; unset: the stop is only logged.
  std::function<void(const std::string& trigger, const std::optional<std::string>& reportedError, bool report)>
      detectUnexpectedStop;
  // The older recent-flows query, for a core without the pending-flow functions.
  std::function<std::optional<std::string>(std::int64_t limit)> recentFlowsJson;
  // Stored settings: the SOCKS listener switch and the tunnel mode; default SettingsService's.
  std::function<bool()> enableSocksProxySetting;
  std::function<TunnelMode()> storedTunnelMode;
};

struct MirdCoreSetup {
  CoreInitializerSetup init;  // its core, clock and log are shared with the parts below
  CoreLogBridgeSetup bridge;
  CoreCapabilitiesSetup capabilities;
  std::shared_ptr<SystemProxyOps> systemProxyOps;  // default: the platform's set
  CrashReport* crashReport = nullptr;              // default CrashReport::instance(), when needed
  Connectivity* connectivity = nullptr;            // default Connectivity::system()
  RandomSource random;                             // the kelvora report jitter; default makeRandomSource()
  TunEventNotifier::Spawn tunNotifierSpawn;        // default spawnTunHealthWorker
  PortProbeEnvironment portEnvironment;            // the pre-check's system parts; its clock is the service's
  ConnectFences* fences = nullptr;                 // default ConnectFences::instance()
  std::string platformName;                        // default PlatformProfile's, e.g. "Linux"
  std::function<std::optional<std::int64_t>()> residentMemoryBytes;  // default /proc/self/statm
  bool registerSessionSummary = true;  // as the crash reports' summary provider
  MirdCoreHooks hooks;
};

class MirdCore : public PortPreflightHost {
 public:
  static constexpr std::chrono::milliseconds kDisconnectBudget{5000};
  static constexpr std::chrono::milliseconds kStopBudget{5000};
  static constexpr std::chrono::milliseconds kTransportCloseLimit{2000};
  static constexpr std::chrono::milliseconds kSystemRouteEnableLimit{40000};

  explicit MirdCore(MirdCoreSetup setup = {});
  ~MirdCore() override;
  static MirdCore& instance();
  MirdCore(const MirdCore&) = delete;
  MirdCore& operator=(const MirdCore&) = delete;

  // --- core set-up ---
  QCoro::Task<bool> ensureInitialized();
  QCoro::Task<void> syncCoreFileLogging(bool enabled, bool reset) { return initializer_.syncCoreFileLogging(enabled, reset); }
  void startCoreLogBridge(bool reset) { bridge_.start(reset); }
  void stopCoreLogBridge() { bridge_.stop(); }
  QCoro::Task<void> bridgeCoreLogBacklog() { return bridge_.bridgeBacklog(); }
  std::optional<nlohmann::ordered_json> refreshCapabilities(bool log = false, bool fallbackToCached = true) {
    return capabilities_.refreshCapabilities(log, fallbackToCached);
  }
  bool coreInitialized() const { return initializer_.initialized(); }
  const std::string& lastFailureText() const { return initializer_.lastFailureText(); }
  const std::optional<std::filesystem::path>& coreTextLogPath() const { return initializer_.coreTextLogPath(); }
  const CoreCapabilities& capabilities() const { return capabilities_; }
  ZuvavOroz& core() { return *core_; }

  // Start and stop of the core log bridge for a session: nothing without a core log path.
  void startLogBridge(bool fromEnd);
  void stopLogBridge();
  // A bridge pass (the stop's final one included) is still copying.
  bool logBridgePassInFlight() const { return bridge_.passInFlight(); }

  // --- state ---
  struct Session {
    bool isRunning = false;
    bool isInitialized = false;  // the core library was loaded and set up once in this process
    RouteMode routeMode = RouteMode::rule;
    RouteMode appliedRouteMode = RouteMode::rule;
    TunnelMode activeMode = TunnelMode::systemProxy;
    bool chainExitActive = false;
    bool chainExitBlocksUdp = false;
    std::optional<std::string> configText;
    bool nativeTunActive = false;
    std::map<std::string, std::vector<std::string>> preResolvedHosts;
    int socksPort = 21080;
    int httpPort = 21081;
    std::optional<ServerNode> activeNode;
    std::optional<ServerNode> effectiveNode;
    std::optional<ServerNode> connectingNode;
    std::optional<ServerNode> requestedNode;
    std::optional<std::string> connectionSessionId;
    std::optional<NodeSwitchOutcome> lastConnectOutcome;
    std::optional<json> acceptedRouting;
    std::string activeOutbound = "p0";
    std::vector<InboundListener> activeListeners;  // the core's active inbound listeners
    std::optional<std::chrono::system_clock::time_point> connectedAt;
    std::optional<std::chrono::system_clock::time_point> disconnectedAt;
    std::optional<std::chrono::milliseconds> lastSessionDuration;
    bool killSwitchEngagedAtConnect = false;
    std::optional<json> appliedGeoCapability;
    std::optional<std::string> lastErrorMessage;
    bool systemProxyDegraded = false;
    std::optional<std::string> systemProxyDegradedReason;
    std::optional<json> capabilities;
    std::optional<json> runtimeStatus;
    std::optional<std::string> lastContractSignature;
    std::int64_t lastUploadTotal = 0;
    std::int64_t lastDownloadTotal = 0;
    std::optional<std::chrono::system_clock::time_point> lastTrafficSampleAt;
    std::vector<json> systemProxyAppliedRecords;
  };
  struct Cleanup {
    SingleFlightTask<std::int64_t> stopTask;
    SingleFlightTask<CoreTeardownResult> cleanupTask;
    bool cleanupPending = false;
    TimerHandle cleanupRetryTimer;
    bool cleanupRetryExhaustedReported = false;
    std::optional<CoreFailureDetail> lastNativeStepFailure;
    std::set<std::string> reportedRecoveryFailures;
    TunnelCleanupRetrySchedule cleanupRetrySchedule;
    SerialQueue operationQueue;  // the system route lock; the native stop waits for its tail
  };
  struct Recovery {
    int recoveryAttempts = 0;
    std::int64_t userDisconnectGeneration = 0;
    bool killSwitchHold = false;
    bool failClosed = false;
    bool crashRecoveryActive = false;
    bool unexpectedStopRecorded = false;
  };
  struct Egress {
    std::optional<json> egressContract;
    bool egressContractInFlight = false;
    std::optional<json> egressConfigureResult;
    bool egressRecoveryInFlight = false;
    std::optional<std::string> egressRecoveryKey;
    bool egressRecoveryDone = false;
    std::optional<std::int64_t> egressRecoveryGeneration;
    std::optional<std::string> egressRecoveryAirportId;
  };
  struct Lanes {
    LaneState laneState;
    bool laneRulesSuspended = false;
    bool laneSwapStateUnknown = false;
    std::optional<json> laneRuleSet;
    std::optional<json> laneIpSet;
    std::set<std::string> laneSwapTargets;
    TimerHandle laneHealthTimer;
    bool laneHealthTickRunning = false;
    std::int64_t laneHealthGeneration = 0;
    std::int64_t lifecycleLockCount = 0;
    std::int64_t laneSwapCount = 0;
    std::optional<PendingLaneSwap> pendingLaneSwap;
    std::map<EntryLaneKind, int> laneSwapFailures;  // swap rejections per lane
    int laneTelemetryFailures = 0;
    bool laneMonitorUnavailable = false;
  };
  struct TunWatch {
    TimerHandle tunMemoryTimer;
    int tunMemoryOverCount = 0;
    bool tunMemoryWarned = false;
    bool fakeIpGuardTripped = false;
    TimerHandle tunStatusTimer;
    TimerHandle tunStatusCheckTimer;
    int healthyTicks = 0;
    std::unique_ptr<TunEventNotifier> tunNotifier;  // created once per process, kept
  };
  struct Liveness {
    int livenessTicksSinceProbe = 0;
    int livenessFailures = 0;
    bool livenessProbeRunning = false;
    std::int64_t livenessGeneration = 0;
    std::optional<EgressScopeSnapshot> lastLivenessProbe;     // the last egress scope reading
    int livenessVetoCount = 0;
    std::optional<EgressScopeSnapshot> lastFreshEgressProbe;  // the breaker baseline reading
    std::optional<TunnelProbeOutcome> lastLivenessResult;
    int livenessFenceCount = 0;
    std::optional<std::string> livenessExpediteReason;
    std::optional<json> pendingFailureDetail;  // a failed probe's detail awaiting the next decision
  };
  struct RoutingReload {
    bool routingReloadRunning = false;
    bool routingReloadRequested = false;
    bool routingRulesChanged = false;
    bool laneRulesChanged = false;
  };
  struct LogBridge {
    std::optional<std::filesystem::path> coreLogPath;  // set by the core's initialisation
    std::int64_t logBridgeGeneration = 0;
    bool tickArmed = false;
  };

  Session session;
  Cleanup cleanup;
  Recovery recovery;
  Egress egress;
  Lanes lanes;
  TunWatch tun;
  Liveness liveness;
  KelvoraReportLoop kelvoraReport;  // the relay probe state
  BypassReconciler bypass;
  std::optional<std::string> controlPlaneFingerprint;
  LaneStatusRegistry laneStatus;  // the lanes "dedicated" and "public"
  RoutingReload routingReload;
  LogBridge logBridge;
  LivenessProbePolicy livenessPolicy;

  ObservableValue<bool> runningNotifier{false};
  ObservableValue<bool> cleanupPendingNotifier{false};
  ObservableValue<bool> failClosedNotifier{false};
  ObservableValue<bool> killSwitchHoldNotifier{false};

  // --- lifecycle lock ---
  QCoro::Task<void> acquireLifecycleLock();
  void releaseLifecycleLock();
  bool lifecycleLockHeld() const { return lifecycleLock_.locked(); }

  // --- fail-closed states ---
  void setFailClosed(bool value);
  void setRecovering(bool value) { setFailClosed(value); }
  void clearFailClosed(const std::string& reason);

  // --- resets ---
  void finalizeDisconnected();
  void resetStatusMonitors();
  void resetRelayProbe();
  void resetProbeState();
  void stopTunMemoryWatchdog();
  // Restarts the TUN memory watchdog for the session's node: counts and trip flags back to 0, one
  // check at once, then one every 15 s. Unset hook: this.
  void startTunMemoryWatchdog(const ServerNode& node);
  void stopLaneHealthTick();
  void resetTunBypassState();
  void releaseLaneArtifacts();
  void resetLaneState();

  // --- reserved fake-IP guard ---
  // Sees every core log line the bridge copies.
  void guardReservedFakeIp(const std::string& line);
  static std::optional<std::string> reservedFakeIpFromLogLine(const std::string& line);

  // --- helpers ---
  json sessionSummary() const;
  LateLanePoolConnection lateLanePoolState() const;
  bool isEgressRecoveryCurrent() const;
  bool isGlobalRouteModeSetting() const;
  bool isServicePausedNow() const;
  bool isCoreLoaded() const;
  bool ffiLoaded() const;
  static bool sameTunnelFamily(const ServerNode& a, const ServerNode& b);
  static std::string_view tunnelModeWord(TunnelMode mode) { return enumWire(mode); }

  // --- cleanup ---
  void setCleanupPending(bool value);
  QCoro::Task<CoreTeardownResult> runFailClosedCleanup();
  void scheduleCleanupRetry();
  // The first failed step of the episode; later ones are dropped.
  void recordNativeStepFailure(std::exception_ptr error, const std::string& step,
                               std::optional<std::string> detail = std::nullopt,
                               std::optional<std::int64_t> exitCode = std::nullopt,
                               std::optional<std::string> code = std::nullopt);
  bool confirmCoreStopped(std::int64_t code);
  QCoro::Task<std::int64_t> stopNativeRetained();
  QCoro::Task<std::int64_t> stop();
  QCoro::Task<bool> disconnect(std::string requestedBy);
  QCoro::Task<bool> userDisconnect();
  // The disconnect of a recovery that gave up: only while that recovery still owns the session
  // (recovering, same connect serial and epoch, no bounded teardown running).
  QCoro::Task<void> disconnectAfterFailedRecovery(std::int64_t capturedSerial, std::uint64_t capturedEpoch);
  ConnectFences& fences() const { return *fences_; }
  // True once no stop or cleanup runs (within the limit, when one is given).
  QCoro::Task<bool> waitForStop(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // True at once when no stop is pending; else once the retained stop has confirmed the engine stopped.
  QCoro::Task<bool> waitForRetainedStop();
  // True at once when no cleanup is pending, else the running cleanup's confirmation within the budget.
  QCoro::Task<bool> waitForRetainedCleanup(std::chrono::milliseconds budget);
  QCoro::Task<void> teardownDesktopNetworking();
  QCoro::Task<void> setSystemRoute(bool enable);
  QCoro::Task<void> recoverDesktopNetworkState();

  // --- core status ---
  std::optional<json> runtimeStatus();
  // This read's document only (none when the core gave none), also kept as runtimeStatus.
  std::optional<json> freshRuntimeStatus();
  json runtimeStatusSummary();
  std::optional<std::int64_t> coreLifecycleState();
  std::optional<std::string> lastCoreError();

  // --- session monitors ---
  static constexpr std::chrono::seconds kStatusPollInterval{30};
  static constexpr std::chrono::milliseconds kStatusCheckDeferral{250};
  static constexpr std::chrono::seconds kOfflineCheckLimit{3};
  // Right after a successful connect's health check: the 30 s poll, the notifier, a check at once.
  void startSessionMonitors();
  // A check as soon as possible; at most one is pending; nothing while no poll runs.
  void scheduleStatusCheck();
  void runStatusCheck();
  // The poll's tick: a health check, then the liveness probe cadence (ticks 1, 2, then every 4th).
  void livenessTick();
  // The system-wake handler: the next tick probes.
  void expediteLivenessOnWake();
  // The session health check: false when unhealthy or when no check could be made.
  bool checkEngineHealth();
  // The handling of an unexpected core stop, started and not awaited.
  void detectUnexpectedStop(const std::string& trigger, std::optional<std::string> reportedError = std::nullopt,
                            bool report = false);
  // After a successful connect: arms the kelvora report loop when the core binds its entry points.
  void startKelvoraQualityReport();
  bool coreBindsKelvora() const;

  // --- probes ---
  // The core outbound of a node with its IP strategy; StateError when it has none.
  static json outboundForNode(const ServerNode& node);
  // The core's egress traffic object of an outbound ("proxy", "p0", "p2"); none when unavailable.
  std::optional<json> queryEgressTraffic(const std::string& outboundTag);
  // True when a probe's result must be dropped: the probe generation or active node moved on, the
  // session changed under it (entry node, epoch, connect serial, teardown, lock), or an
  // unexpected-stop recovery runs.
  bool isProbeFenced(std::uint64_t connectionEpoch, const std::optional<ServerNode>& entryNode,
                     std::int64_t connectGeneration, std::int64_t probeGeneration,
                     const std::optional<ServerNode>& activeNode) const;
  // A failed probe while the device has no network: the failure streak starts over.
  void noteOfflineLivenessProbe(const std::string& label);
  static constexpr int kLivenessFailureThreshold = 3;

  // --- lanes and node switches ---
  static constexpr std::chrono::seconds kLaneHealthInterval{5};
  // The 5 s lane health tick of a durably pinned lane split session; otherwise it stays stopped.
  void startLaneHealthTick(bool resetBaseline = true);
  // The core's batch outbound swap of the running session.
  QCoro::Task<LaneSwapResult> swapLaneOutbounds(std::string request);
  // Before a swap inside a TUN session: the node's hosts are bypassed (always true outside TUN).
  QCoro::Task<bool> prepareLaneSwapBypass(ServerNode node);
  // After a successful in-place switch: the session now carries `requestedNode` (through
  // `entryNode`); lane state, tick, pool rebinds, lane artefacts and probe state follow.
  void commitNodeSwitch(const std::optional<std::string>& sessionId, const ServerNode& entryNode,
                        const ServerNode& requestedNode, const std::optional<std::string>& poolKey, bool swapped,
                        bool laneSplit, const std::optional<LaneSplitPlan>& plan);
  // Confirms the pool rebinds a lane swap left pending once a switch changed the session.
  void rebindLanePools(bool changed, bool laneSplit, const std::optional<LaneSplitPlan>& plan,
                       const std::optional<std::string>& poolKey, const ServerNode& entryNode,
                       const ServerNode& requestedNode);
  void confirmLanePoolBinding(const ServerNode& requestedNode, EntryLaneKind lane);
  bool laneStateDurablyPinned() const;

  // --- local ports ---
  // The connect's local port pre-check over the system's port environment; none: refused, with
  // the reason in lastErrorMessage.
  QCoro::Task<std::optional<std::map<int, int>>> preflightLocalPorts(std::vector<int> ports, bool allowAutoPort,
                                                                     bool lanExposed, std::optional<int> udpPort);
  std::optional<int> findFreePort(int port, const std::set<int>& excluded = {}, bool needsUdp = false) const;
  std::vector<int> requiredListenerPorts() const;
  std::vector<int> candidateListenerPorts() const;
  static constexpr std::chrono::seconds kCleanupJoinBudget{15};
  static constexpr std::chrono::seconds kTunCleanupJoinBudget{30};
  static constexpr const char* kPriorSessionShuttingDown =
      "Previous tunnel session is still shutting down. Please wait a few seconds and try again.";
  static constexpr const char* kInvalidLifecycleState =
      "The tunnel runtime reported an invalid lifecycle state. Restart the app before connecting again.";

  // PortPreflightHost
  void setLastErrorText(std::string text) override { session.lastErrorMessage = std::move(text); }
  bool isRunning() const override { return session.isRunning; }
  bool coreEngineRunning() const override;
  std::optional<int> nativeLifecycleState() const override;
  QCoro::Task<bool> prepareConnect() override;
  std::optional<std::chrono::milliseconds> lastSessionDuration() const override { return session.lastSessionDuration; }
  std::optional<std::chrono::system_clock::time_point> disconnectedAt() const override { return session.disconnectedAt; }

  // --- flows, connectivity, failure records ---
  std::optional<std::string> pendingFlows(std::int64_t limit = 200);
  bool acknowledgeFlows(const std::vector<std::string>& items);
  bool coreHasFlowFunctions() const;
  // True only when the machine reports no network within 3 s; an error or no answer: false.
  QCoro::Task<bool> isNetworkOffline();
  QCoro::Task<void> recordCoreFailure(std::string failureType, std::string message);

  // Time and logging as the service sees them (tests drive the clock).
  Clock& clock() const { return *clock_; }
  void log(const std::string& line) const;

  // --- connect ---
  // What one core start is asked for; the epoch is `connectEpoch` as read before the lock.
  struct ConnectRequest {
    ServerNode node;
    bool inPlace = false;  // the transactional egress gate accepted an in-place switch
    std::optional<std::string> connectionSessionId;
    RouteMode routeMode = RouteMode::rule;
    std::string coreSessionId;
    bool recovering = false;  // an internal reconnect (entry-pool failback, recovery)
    std::uint64_t epoch = 0;
  };
  using ConnectAction = std::function<QCoro::Task<bool>(const ConnectRequest& request)>;
  // The connect under the lifecycle lock. Unless recovering it raises `userDisconnectGeneration`,
  // records the requested node and clears the recovering flag. An automatic connect that waited
  // while a newer explicit connect was asked for ends without touching the core
  // ("transactional_egress_automatic_reconnect_blocked"). Errors of the connect pass on after the
  // lock is released.
  QCoro::Task<NodeSwitchOutcome> connectWithPolicy(ServerNode node, bool inPlace,
                                                   std::optional<std::string> connectionSessionId, RouteMode routeMode,
                                                   std::optional<std::string> coreSessionId = std::nullopt,
                                                   bool recovering = false);
  // The core start; true when the node now carries the traffic. The start itself is not built yet:
  // without an injected action it fails with a "not available yet" text.
  QCoro::Task<bool> connect(const ConnectRequest& request);
  void setConnectAction(ConnectAction action) { connectAction_ = std::move(action); }
  // The manager's listeners on the routing rules, entry pool and lane artefact services; installed
  // once, by the first connect.
  void setManagerListenersAttach(std::function<void()> attach) { attachManagerListeners_ = std::move(attach); }
  // The entry-pool failback reconnect: an internal reconnect, never in place; whether applied.
  QCoro::Task<bool> switchNodeAsync(ServerNode node, RouteMode routeMode, std::optional<std::string> connectionSessionId);
  // Whether this connect may be tried as an in-place transactional egress switch.
  bool enqueueTransactionalEgressSwitch(const ServerNode& node, RouteMode routeMode);
  // True while the tunnel service has connects in flight or the manager is busy (locked, stopping
  // or cleaning up).
  bool hasConnectActivity() const;
  void setConnectsInFlightProbe(std::function<int()> probe) { connectsInFlight_ = std::move(probe); }
  void setConnectFailures(LastConnectFailure* failures) { connectFailures_ = failures; }
  static constexpr const char* kConnectUnavailableText =
      "Connecting is not available yet in this build: the core start is not wired.";

 private:
  struct Wired {};
  MirdCore(MirdCoreSetup setup, Wired);
  static MirdCoreSetup wired(MirdCoreSetup setup);

  QCoro::Task<CoreTeardownResult> runTeardownCleanup();
  QCoro::Task<CoreTeardownResult> teardownSession();
  QCoro::Task<CoreTeardownResult> stopCoreOwnedTun();
  QCoro::Task<CoreTeardownResult> stopCoreWithNetworking();
  QCoro::Task<std::int64_t> stopNativeCore();
  QCoro::Task<void> applySystemRoute(bool enable);
  QCoro::Task<void> runLaneHealthTick(std::int64_t generation);
  void onCleanupRetryTimer();
  void reportCleanupRetryExhausted();
  CrashReport& crashReport() const;
  template <typename F>
  void hook(const F& fn) const {
    if (fn) fn();
  }

  ZuvavOroz* core_ = nullptr;
  Clock* clock_ = nullptr;
  std::function<void(std::string_view)> log_;
  std::shared_ptr<SystemProxyOps> systemProxyOps_;
  CrashReport* crashReport_ = nullptr;
  Connectivity* connectivity_ = nullptr;
  TunEventNotifier::Spawn tunNotifierSpawn_;
  PortProbeEnvironment portEnvironment_;
  ConnectFences* fences_ = nullptr;
  std::string platformName_;
  std::function<std::optional<std::int64_t>()> residentMemoryBytes_;
  MirdCoreHooks hooks_;
  bool summaryRegistered_ = false;
  AsyncLock lifecycleLock_;
  std::optional<AsyncLock::Guard> lifecycleGuard_;
  RuntimeContractCheck contractCheck_;
  CoreLogBridge bridge_;
  CoreCapabilities capabilities_;
  CoreInitializer initializer_;

  // connect
  ConnectAction connectAction_;
  std::function<void()> attachManagerListeners_;
  bool managerListenersAttached_ = false;
  std::function<int()> connectsInFlight_;
  LastConnectFailure* connectFailures_ = nullptr;  // default LastConnectFailure::instance()
};

}  // namespace kq
