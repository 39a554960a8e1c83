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
#include "client/connection/fresh_egress_step.h"
#include "client/connection/inbound_listener.h"
#include "client/connection/kelvora_report.h"
#include "client/connection/lane_state.h"
#include "client/connection/lane_status_registry.h"
#include "client/connection/lane_swap.h"
#include "client/connection/liveness_probe_parts.h"
#include "client/connection/node_switch_outcome.h"
#include "client/connection/policy_reload_types.h"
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
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/connection_enums.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/lanes/entry_address.h"
#include "client/lanes/liveness_probe_policy.h"
#include "client/net/change_counter.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/geo/core_capabilities.h"
#include "client/system_route/egress/egress_contract.h"
#include "client/system_route/egress/egress_recovery_state.h"
#include "client/system_route/egress/egress_scopes.h"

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

// The lane split decision for a node switch: the plan (none: no lane split), the reason a lane
// stayed off, the node the plan names in place of the effective one, and the plan's pool entry.
struct LaneSwitchDecision {
  std::optional<LaneSplitPlan> plan;
  std::string reason;
  std::optional<ServerNode> node;
  std::optional<std::string> poolKey;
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
  // The egress scope's account and device sources; unset: no account (the account wiring sets them).
  EgressIdentitySources egressIdentity;
  // Stores the last-used node's name with read-back; default SettingsService's.
  std::function<QCoro::Task<bool>(std::string nodeName)> setLastUsedNode;
  std::function<std::string()> currentAirportId;                 // trimmed; built-in default when empty
  std::function<std::optional<std::string>()> routeModeSetting;  // stored route mode
  // Policy bundle status: the administrator-pause flag; a core without bundle functions has none.
  std::function<std::optional<bool>()> servicePaused;
  // A failed start-up sweep: its one-time report (by failure key) and the tunnel's diagnostics.
  std::function<void(const CoreFailureDetail& failure)> reportStartupRecoveryFailure;
  std::function<void(std::exception_ptr error, const std::string& message)> recordFinalizationDiagnostics;
  // Queues an operational error (source "mird_core_service"); default: a log line.
  std::function<void(const json& details, const std::string& kind, const std::string& message)> reportRecoveryTelemetry;
  // Sends one kelvora entry quality report ({"samples": [...]}) to the panel; unset or throwing:
  // the report failed.
  std::function<QCoro::Task<json>(json params)> sendKelvoraEntryReport;
  // The bypass reconciliation body (resolve, diff, core update).
  std::function<QCoro::Task<void>(std::string reason)> reconcileTunBypass;
  std::function<void(const std::string& reason, const json& details)> recordLaneDiagnostic;
  // The liveness probe of a healthy status tick (lanes subsystem), not awaited.
  std::function<void()> runLivenessProbe;
  // Replaces the built-in unexpected-stop recovery of a health check's detection (tests observe it).
  std::function<void(const std::string& trigger, const std::optional<std::string>& reportedError, bool report)>
      detectUnexpectedStop;
  // Stored settings: the SOCKS listener switch and the tunnel mode; default SettingsService's.
  std::function<bool()> enableSocksProxySetting;
  std::function<TunnelMode()> storedTunnelMode;
  // --- teardown and recovery hooks ---
  // Stored settings read by the recovery: the kill switch (absent: off) and crash reporting
  // (absent: on); default SettingsService's.
  std::function<bool()> killSwitchSetting;
  std::function<bool()> crashReportSetting;
  // The entry pool's record of a failed session at a first detection (entry pools; unset: no pools).
  std::function<void(const json& probeDetail, const std::string& tunnelMode, const std::string& trigger,
                     const std::optional<ServerNode>& pendingNode, const std::string& coreVersion,
                     const ServerNode& currentNode)>
      reportRecoveryToEntryPool;
  // --- end teardown and recovery hooks ---
  // --- connect stages hooks ---
  // The services the connect's stages reach (connect_stage_parts.h); unset: every part's default.
  std::shared_ptr<struct ConnectStageParts> connectStages;
  // --- end connect stages hooks ---
  // --- bypass and listeners hooks ---
  // The control plane as the relay (MiddlewareManager), API domain (ApiDomainManager) and API
  // REALITY (ApiRealityService) managers hold it; unset: those managers. A reader may throw.
  std::function<std::optional<std::string>()> middlewareCurrentUrl;
  std::function<std::optional<std::string>()> apiCurrentDomain;
  std::function<std::string()> builtInApiEndpoint;
  // Every control-plane URL: the default API base URLs, every relay node and every API domain.
  std::function<std::vector<std::string>()> controlPlaneUrls;
  // The signed API REALITY entries: each entry's host (or address) with the addresses the
  // document already names for it.
  std::function<std::vector<std::pair<std::string, std::vector<std::string>>>()> apiRealityEntries;
  std::function<std::string()> controlPlaneFingerprint;
  // The change notifiers of the relay nodes, the API domains and the REALITY document.
  std::function<const ChangeCounter&()> middlewareChanges;
  std::function<const ChangeCounter&()> apiDomainChanges;
  std::function<const ChangeCounter&()> apiRealityChanges;
  // Name lookups: the system resolver (control plane) and the app's resolver (the node).
  std::function<QCoro::Task<std::vector<std::string>>(std::string host)> systemLookup;
  std::function<QCoro::Task<std::vector<std::string>>(std::string host)> appResolve;
  // The entry pool's redirection of a node; none: the node has no pool. Unset: no pools.
  std::function<QCoro::Task<std::optional<ServerNode>>(ServerNode node)> entryPoolRedirect;
  // The DNS servers of the settings and of the airport configuration; unset: the configuration
  // builder's environment.
  std::function<std::vector<std::string>()> customDnsServers;
  std::function<std::vector<std::string>()> airportDnsList;
  // --- end bypass and listeners hooks ---
  // --- policy and reload hooks ---
  // The entry pool's record of a failed connect; unset: no pools, nothing recorded.
  std::function<void(const EntryAttempt& attempt)> recordEntryAttempt;
  // One policy-bundle fetch-and-activate cycle after a connect (BundleFetcher::kickAfterConnect);
  // unset: no fetcher is configured.
  std::function<QCoro::Task<void>()> kickPolicyBundlesAfterConnect;
  // The pending entries of the transactional egress journal; raises when it cannot be read.
  // Unset: the ledger read through the recovery object.
  std::function<QCoro::Task<std::size_t>()> pendingEgressJournalEntries;
  // The routing inputs of a connect and of the hot reload: the airport's pack (attachRoutingRules
  // sets it; unset: none, the builder's built-in tiers), the enabled
  // rule subscriptions with the default-group toggles applied (unset: none), the section builder
  // (unset: the configuration builder's).
  std::function<QCoro::Task<RoutingRulesPack>()> loadRoutingRules;
  std::function<QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>>()> userSubscriptionSnapshot;
  std::function<json(const RoutingSectionRequest& request)> buildRoutingSection;
  // The lane-rules reapply scheduler: its candidate (none when not ready or backing off), whether
  // a lane-only request has a plan to apply, its generation, and its records. Unset: no lane rules.
  std::function<std::optional<LaneRulesCandidate>(bool regexSupported)> laneReloadCandidate;
  std::function<bool()> laneReloadDue;
  std::function<std::uint64_t()> laneRulesGeneration;
  std::function<void()> advanceLaneRulesGeneration;
  // candidateTaken: the candidate's rules are now live (the scheduler also clears its failure and
  // attempt count).
  std::function<void(std::uint64_t generation, bool candidateTaken)> laneRulesApplied;
  std::function<void(const std::string& outcome)> recordLaneReloadOutcome;
  std::function<void(const std::string& reason, const std::string& kind)> recordLaneReloadFailure;
  // --- end policy and reload hooks ---
  // --- liveness hooks ---
  // The in-tunnel probe through the session's local HTTP port; unset: runInTunnelLivenessProbe.
  std::function<QCoro::Task<TunnelProbeOutcome>(std::optional<int> localHttpPort)> inTunnelLivenessProbe;
  // The fresh-egress probe of a node through the core's own dial (the latency test's); unset: no
  // such probe, so its answer decides nothing.
  std::function<QCoro::Task<LivenessProbeOutcome>(ServerNode node)> freshEgressLivenessProbe;
  // A good probe's note that the session's entry carries traffic (entry pools; unset: no pools).
  std::function<void(const ServerNode& node, const ServerNode& activeNode)> noteEntryEngagement;
  // The failback probe of the node's plain entry pool: the member the pool moves back to, or none
  // (entry pools; unset: no pools).
  std::function<QCoro::Task<std::optional<EntryAddress>>(ServerNode node)> probeEntryPoolFailback;
  // The same for a lane split session: its lanes fail back in place (lanes subsystem; unset: none).
  std::function<QCoro::Task<void>(ServerNode node)> laneFailbackAfterLiveness;
  // --- end liveness hooks ---
  // --- in-place switch hooks ---
  // The core's bypass list update and single-outbound swap; unset: the binding's.
  std::function<QCoro::Task<std::int64_t>(std::vector<std::string> bypass)> updateTunBypass;
  std::function<std::int64_t(const std::string& outboundJson)> swapOutbound;
  // The bundle runtime reports the remote kill switch engaged with a switch id; unset: not engaged.
  std::function<bool()> remoteKillSwitchEngaged;
  // The lane split capability of the core's document; unset or none: the core offers no lane split.
  std::function<std::optional<json>(const json& capabilities)> laneSplitCapability;
  // The lane split decision for a node switch, as the connect decides it; `bypassFilter` (TUN only)
  // accepts the nodes a lane may use. Unset: no plan.
  std::function<LaneSwitchDecision(const ServerNode& node, const json& laneCapability,
                                   const std::function<bool(const ServerNode&)>& bypassFilter)>
      decideLaneSplit;
  // --- end in-place switch hooks ---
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
  CoreInitializer& initializer() { return initializer_; }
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
    bool socksEnabled = true;  // the session runs a SOCKS listener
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
    bool livenessProbeRunning = false;
    std::int64_t livenessGeneration = 0;
    // The failure streak, vetoes, fences and the last breaker reading both probes share.
    FreshEgressCounters counters;
    std::optional<EgressScopeSnapshot> breakerAtFailure;  // the reading at the last counted in-tunnel failure
    std::optional<TunnelProbeOutcome> lastLivenessResult;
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
  // The core's kelvora status; none unless the core binds the kelvora entry points.
  std::optional<json> queryKelvoraStatus();
  // One report pass: the status's arms folded into samples and sent. True when it sent them or had
  // nothing to send (no session, a pass already running, no arms); false when it failed.
  QCoro::Task<bool> reportKelvoraEntryQuality();

  // --- probes ---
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
  std::optional<int> findFreePort(int port, const std::set<int>& excluded = {}, bool needsUdp = false,
                                  bool bindAllInterfaces = false) const;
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
  // The core's newest closed flows, at most `limit` (1..200) of them, as {"flows": [...]}; none
  // while no core is loaded, without the query, or when its answer does not decode.
  std::optional<std::string> recentFlowsJson(std::int64_t limit);
  bool acknowledgeFlows(const std::vector<std::string>& items);
  bool coreHasFlowFunctions() const;
  // True only when the machine reports no network within 3 s; an error or no answer: false.
  QCoro::Task<bool> isNetworkOffline();
  // Whether the machine is on no network right now; throws when the platform cannot tell.
  bool isOffline();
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
  // The hooks the wiring of the subsystems above the connection fills (entry pools and lanes).
  MirdCoreHooks& hooks() { return hooks_; }
  // The entry-pool failback reconnect: an internal reconnect, never in place; whether applied.
  QCoro::Task<bool> switchNodeAsync(ServerNode node, RouteMode routeMode, std::optional<std::string> connectionSessionId);
  // Whether this connect may be tried as an in-place transactional egress switch: the egress gate
  // over the running session, the settings and the core's capabilities (one native call).
  bool enqueueTransactionalEgressSwitch(const ServerNode& node, RouteMode routeMode);

  // --- egress recovery ---
  // The start-up recovery state (the gate's recovery flag) and its operations.
  EgressRecoveryState& egressRecovery() { return *egressRecovery_; }
  const EgressRecoveryState& egressRecovery() const { return *egressRecovery_; }
  // The scope of this installation, account and airport; none without an account or device id.
  QCoro::Task<std::optional<EgressIdentity>> deriveEgressIdentity();
  // The process's recovery object, created once (the journal files beside the app's data).
  QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>> transactionalEgressContract();
  QCoro::Task<bool> recoverTransactionalEgress(std::vector<ServerNode> nodes);
  QCoro::Task<bool> writeDurableSelection(ServerNode node);
  QCoro::Task<void> acknowledgeAppliedSwitch(NativeEgressSwitchResult result);
  // The identity request for a node: its first outbound, pinned to the dial address when given.
  std::string egressOutboundText(const ServerNode& node, const std::optional<std::string>& dialAddress);
  // The account side of the egress scope, set by the account wiring: the login generation and the
  // identity's sources. Unset: no sign-in, so nothing can be recovered or switched in place.
  void setEgressAccountSources(std::function<std::optional<std::int64_t>()> loginGeneration,
                               EgressIdentitySources identity);
  // --- end egress recovery ---
  // True while the tunnel service has connects in flight or the manager is busy (locked, stopping
  // or cleaning up).
  bool hasConnectActivity() const;
  void setConnectsInFlightProbe(std::function<int()> probe) { connectsInFlight_ = std::move(probe); }
  void setConnectFailures(LastConnectFailure* failures) { connectFailures_ = failures; }
  static constexpr const char* kConnectUnavailableText =
      "Connecting is not available yet in this build: the core start is not wired.";

  // --- teardown and recovery ---
  static constexpr int kRecoveryFastAttempts = 3;
  static constexpr std::chrono::seconds kKillSwitchRetryDelay{15};
  // What one recovery series carries from attempt to attempt.
  struct RecoveryContext {
    std::string trigger;
    std::optional<ServerNode> node;
    std::optional<std::string> connectContext;  // the session's connection id, handed back unchanged
    RouteMode routeMode = RouteMode::rule;
    std::int64_t connectSerial = 0;
    std::uint64_t connectEpoch = 0;
  };
  // One detection: the first of a series (no continuation) or the next attempt of one.
  struct UnexpectedStop {
    std::string trigger;
    std::optional<std::string> reportedError;
    std::optional<json> probeDetail;
    bool report = false;  // record the stop (once per session)
    std::optional<RecoveryContext> continuation;
  };
  // Started, not awaited; an error that escapes goes to the detached-work handler.
  void detectUnexpectedStop(UnexpectedStop event);
  // One attempt of the recovery (the detection's body); an error that escapes it is rethrown.
  QCoro::Task<void> handleUnexpectedStop(UnexpectedStop event);
  // fastRetry for attempts 1 to 3 with a node; then slowRetry with the kill switch on and a node, else giveUp.
  static RecoveryBudgetAction classifyRecoveryAttempt(int attempt, bool killSwitchOn, bool hasNode);
  // 2^attempt seconds, within 1 s and 30 s.
  static std::chrono::seconds recoveryBackoff(int attempt);
  // cancelled when invalid before or after the wait for the stop; cleanupPending when that wait did
  // not settle; otherwise the connect's verdict (an error reported through onError is failed).
  QCoro::Task<RecoveryConnectResult> runRecoveryConnect(std::function<void()> onStart,
                                                        std::function<QCoro::Task<bool>()> connect,
                                                        std::function<void(std::exception_ptr)> onError,
                                                        std::function<bool()> isValid,
                                                        std::function<QCoro::Task<bool>()> waitForSettled);
  // The crash report of an unexpected stop, then the upload unless crash reporting is off.
  QCoro::Task<void> recordUnexpectedStop(std::string error, json details);
  // The "R" member of the configuration the core accepted; none when there is no such object.
  std::optional<json> acceptedRouteSnapshot(const std::string& configText) const;
  // Whether the series captured in `context` still owns the session.
  bool recoverySeriesCurrent(const RecoveryContext& context) const;

  // Traffic rates in mebibytes per second, never negative.
  struct TrafficRates {
    double downloadMiBps = 0;
    double uploadMiBps = 0;
    bool operator==(const TrafficRates&) const = default;
  };
  // The status tick's sample of the core's cumulative counters against the session's baseline.
  TrafficRates sampleTrafficRates();
  // The sample's arithmetic over given counters (the core's, read by sampleTrafficRates).
  TrafficRates sampleTrafficCounters(std::int64_t uploadedBytes, std::int64_t downloadedBytes);
  // --- end teardown and recovery ---

  // --- connect stages ---
  static constexpr std::chrono::seconds kCoreStartBudget{30};
  static constexpr std::chrono::seconds kBundleRecoveryBudget{8};
  static constexpr std::chrono::seconds kFailureCleanupWait{5};
  // What the configuration stage hands on: the chain flags, the configuration text and the lane
  // artefacts that went into it (a chained exit drops the plan and both sets).
  struct CoreConfigBuild {
    bool chainUdpBlocked = false;
    bool chainActive = false;
    std::string configuration;
    std::optional<LaneIpSetSource> laneIpSet;
    std::optional<LaneRuleSetSource> laneRuleSet;
    std::optional<LaneSplitPlan> laneSplitPlan;
  };
  // The whole connect: in-place tries, teardown of a running session, core load, ports, rules,
  // configuration, core start, bundle restore, listener check and the tunnel mode. True when the
  // node carries traffic (a failed system proxy is a degraded success); false with a user-facing
  // text in lastErrorMessage and the core stopped or handed to the retained cleanup. Only an
  // error of that cleanup itself escapes. `tunnelMode` none: the stored one.
  QCoro::Task<bool> runConnectStages(ConnectRequest request, std::optional<TunnelMode> tunnelMode = std::nullopt);
  // Points the connect's bypass, stage-record, traffic-rate and route-snapshot steps that are
  // still unset at this manager's own and the process's services (the process-wide manager uses them).
  void useOwnConnectSteps();
  QCoro::Task<bool> awaitPreviousStop(bool disconnected, std::chrono::milliseconds budget);
  QCoro::Task<bool> awaitRetainedCleanup(std::chrono::milliseconds budget);
  // Loads the core when needed, refreshes its capabilities (forced: no cached fallback) and reads
  // whether rule mode works inside TUN.
  QCoro::Task<bool> supportsTunRuleMode(bool force);
  // The configuration decisions (LAN exposure, chained exit, lane artefacts) and the build, with
  // the session's ports and route mode. Raises ChainProxyError or the builder's errors.
  QCoro::Task<CoreConfigBuild> buildCoreConfig(ServerNode node, std::optional<json> capabilities,
                                               std::optional<std::string> connectionSessionId,
                                               std::optional<LaneIpSetSource> laneIpSet,
                                               std::optional<LaneRuleSetSource> laneRuleSet,
                                               std::optional<LaneSplitPlan> laneSplitPlan,
                                               std::shared_ptr<const RoutingRuleLists> rules);
  // Sweeps stale configuration files (not awaited), then starts the engine; 0 means started.
  QCoro::Task<std::int64_t> startCoreWithConfig(std::string configuration);
  // --- in-place switch ---
  // The in-place paths of a running session, tried in this order; none (false): not applicable,
  // the connect goes on to the next one and at last restarts in full. Such an answer leaves the
  // session as it was, or in a state the full restart replaces.
  // Both lane outbounds swapped in one core call and the routing reloaded in place, when the new
  // node's full configuration differs from the running one only there.
  QCoro::Task<std::optional<NodeSwitchOutcome>> tryLaneSplitSwitch(ServerNode node, std::uint64_t epoch,
                                                                   std::optional<std::string> sessionId,
                                                                   TunnelMode mode);
  // The core moves the egress under its durable contract, every step in the intent ledger.
  QCoro::Task<std::optional<NodeSwitchOutcome>> tryTransactionalSwitch(ServerNode node, bool switchAccepted,
                                                                       std::optional<std::string> sessionId,
                                                                       std::string attemptId, TunnelMode mode);
  // TUN only: the proxy outbound replaced, adapter, routes and rules kept.
  QCoro::Task<bool> tryFastTunSwap(ServerNode node, std::uint64_t epoch, std::optional<std::string> sessionId);

  // What a TUN in-place switch needs about its target.
  struct TunInPlaceTarget {
    ServerNode effectiveNode;   // pre-resolved: its server is an address
    BypassSet targetAddresses;  // the effective node's addresses
    BypassSet previousBypass;   // the bypass set the core had before
    BypassSet fullBypass;       // previous plus target
    BypassSet additions;        // full minus previous
  };
  // True when the requested node, the effective session node, the session node or the target is
  // an entry-pool member: such a node is not durably pinned, so the switch restarts in full.
  QCoro::Task<bool> isEntryPoolSwitchBlocked(ServerNode node, std::optional<ServerNode> currentNode,
                                             std::optional<ServerNode> target);
  // Only in a running native TUN session; none when the target cannot be resolved (the last error
  // text says so).
  QCoro::Task<std::optional<TunInPlaceTarget>> prepareTunInPlaceTarget(ServerNode node);
  // Widens the core's bypass list by the additions. A refusal leaves the applied set as it was.
  QCoro::Task<TunBypassMutationOutcome> applyTunInPlaceBypass(TunInPlaceTarget target);
  // True when the core's list is back to the previous set (or nothing had been added).
  QCoro::Task<bool> restoreTunInPlaceBypass(TunInPlaceTarget target, std::string reason);
  // True when the swap to the new outbound answered 0; otherwise the swap back has been tried
  // (its outcome unchecked) and the answer is false.
  static bool swapOutboundWithRollback(const std::function<std::int64_t()>& swapToNew,
                                       const std::function<std::int64_t()>& swapBack);
  // The outbound the in-place paths send for a node: the first one the configuration builder makes.
  static json primaryOutboundFor(const ServerNode& node);
  // Whether two full configuration documents (texts) agree outside what a lane switch may change.
  bool laneConfigsMatch(const std::string& acceptedText, const std::string& newText) const;
  // False when the switch must not go on: the remote kill switch is engaged.
  bool updateLaneClientIdentity(const ServerNode& node);
  // --- end in-place switch ---
  // The system temporary folder the stale-configuration sweep lists; tests point it elsewhere.
  void setStaleConfigDir(std::filesystem::path dir) { staleConfigDir_ = std::move(dir); }
  // --- end connect stages ---

  // --- bypass and listeners ---
  // The control-plane addresses resolved before a TUN start, with the fingerprint they were
  // resolved under; reused by the TUN start for a short while.
  struct PreResolvedControlPlane {
    std::vector<std::string> addresses;
    std::optional<std::string> fingerprint;
    std::chrono::steady_clock::time_point resolvedAt{};
  };
  static constexpr std::chrono::seconds kControlPlaneHostResolveLimit{3};
  static constexpr std::chrono::seconds kRealityBypassLimit{2};
  static constexpr std::chrono::seconds kNodeResolveLimit{6};
  static constexpr std::chrono::seconds kPreResolvedReuse{5};
  static constexpr std::chrono::seconds kListenerHealthBudget{10};
  static constexpr std::chrono::milliseconds kListenerConnectLimit{500};
  static constexpr std::chrono::seconds kNativeTunStartLimit{30};
  static constexpr std::chrono::seconds kInitialReconcileDelay{2};
  static constexpr const char* kNativeTunUnavailableText =
      "Desktop TUN is not available in this app version. Update the app and try again.";
  // The first bypass list of a TUN start: the control-plane hosts in use, resolved, plus the signed
  // API REALITY entries; the full enumeration when no host is in use. Never raises.
  QCoro::Task<std::vector<std::string>> initialControlPlaneBypass();
  // Every control-plane source resolved (default API base URLs, built-in endpoint, relay nodes,
  // API domains, REALITY entries); complete when the sources could be listed and every host
  // resolved.
  struct ControlPlaneBypass {
    std::vector<std::string> addresses;
    bool complete = false;
  };
  QCoro::Task<ControlPlaneBypass> resolveControlPlaneBypass();
  QCoro::Task<std::vector<std::string>> fullControlPlaneBypass();
  // The addresses of the signed API REALITY entries within 2 s, pruned; never raises.
  QCoro::Task<std::vector<std::string>> apiRealityBypassAddresses();
  // The node's addresses for the TUN bypass: those it was pinned with, else its host resolved.
  QCoro::Task<std::vector<std::string>> resolveTunBypassHosts(ServerNode node);
  // The control-plane state the addresses are resolved under (none when it cannot be read).
  std::optional<std::string> currentControlPlaneFingerprint() const;
  // initialControlPlaneBypass with the fingerprint read before it and the time it finished: what
  // the TUN start may reuse.
  QCoro::Task<PreResolvedControlPlane> preResolveControlPlane();
  // The node to dial: its entry-pool redirection, in TUN mode pinned to one resolved IPv4 address.
  QCoro::Task<ServerNode> preResolveTunNode(ServerNode node, TunnelMode mode);
  QCoro::Task<ServerNode> resolveEntryPoolHost(ServerNode node);
  // The node host's IPv4 addresses through the app's resolver (6 s), fake IPs dropped.
  QCoro::Task<std::vector<std::string>> resolveNodeBypassIps(std::string host);
  // The list without fake-IP entries and non-addresses, repeats dropped; `label` names it in the log.
  static std::vector<std::string> pruneFakeIpBypass(const std::vector<std::string>& list, std::string_view label);
  // The DNS servers kept out of the tunnel: ten public resolvers, then custom and airport servers.
  std::vector<std::string> tunDnsBypassIps() const;
  // The core's active inbound listeners; empty for older cores or on any error.
  std::vector<InboundListener> readInboundListeners();
  // The bounded wait (10 s) for the local listeners; aborts early when the engine is not running
  // and left an error behind.
  QCoro::Task<bool> healthCheckPorts(std::vector<int> optionalCandidates, std::vector<int> required);
  // The desktop TUN start with its bypass bookkeeping; true when the adapter came up.
  QCoro::Task<bool> startNativeTun(ServerNode node, std::uint64_t epoch, std::vector<std::string> extraBypass,
                                   std::optional<PreResolvedControlPlane> preResolved);
  // Status of the TUN start: 0 started, else failed (async path with polling, or blocking path).
  QCoro::Task<std::int64_t> launchNativeTun(std::vector<std::string> bypass, ServerNode node);
  TunIpv6LeakGuardRequest requestIpv6LeakGuard();
  // The three control-plane change listeners that schedule a bypass reconciliation.
  void installBypassReconcileListeners();
  bool nativeTunActive() const { return session.nativeTunActive; }
  // In a native TUN session, runs `action` with the measured addresses (those the bypass filter
  // keeps and the baseline lacks) added to the bypass, reconciled before and after it. The extras
  // are counted per address, so of two overlapping measurements the first to end leaves the
  // other's addresses in place.
  QCoro::Task<void> withLatencyBypassExtension(std::vector<std::string> addresses, std::function<QCoro::Task<void>()> action);
  // The addresses running measurements hold in the bypass.
  std::set<std::string> latencyBypassExtras() const;
  // The live bypass reconcile of a native TUN session: the node, lane and control-plane addresses
  // gathered again, diffed against the applied set and handed to the core without a reconnect,
  // under the lifecycle lock (which `holdsLock` says the caller already holds). Node addresses
  // accumulate for the session; unresolved control-plane hosts keep their last addresses; a
  // rejected update keeps the confirmed set and retries; a session that moved on while it waited
  // ends it without touching the core.
  QCoro::Task<void> runTunBypassReconcile(std::string reason, bool holdsLock = false);
  // The core's bypass list replaced by `set`; whether it confirmed.
  QCoro::Task<bool> applyBypassThroughCore(BypassSet set, std::string reason);
  // Before a lane dials new nodes in a TUN session (the caller holds the lifecycle lock): their
  // hosts join the lane entry bypass and are reconciled; whether the core now bypasses them all.
  // Outside TUN: true.
  QCoro::Task<bool> ensureLaneBypass(std::vector<ServerNode> nodes);
  // Points unset reconcile and lane-swap bypass hooks at the two above.
  void useOwnTunBypassReconcile();
  std::int64_t tunStartCount() const { return tunStartCount_; }
  // --- end bypass and listeners ---

  // --- policy and reload ---
  // True when a connect may start without an egress recovery. Armed once per login generation and
  // airport, and only on a core without the replay interface whose journal has nothing pending;
  // concurrent callers share one check.
  QCoro::Task<bool> armConnectGate();
  bool connectGateArmedForCurrentScope() const;
  // The loaded core's version; none when not loaded, empty, "null" or "unknown".
  std::optional<std::string> coreVersionLabel();
  // One policy-bundle cycle after a connect; false when no fetcher is configured.
  QCoro::Task<bool> refreshPolicyBundlesNow();

  // Routing hot reload. Requests coalesce: one loop runs at a time, and any number of requests
  // during a reload make exactly one more pass. The answer is the loop's last reload (true when
  // it made none).
  QCoro::Task<bool> requestRoutingReload();
  // The lane-rules scheduler's request after a failed candidate: rebuild without lane candidate.
  QCoro::Task<bool> requestFullRoutingRebuild();
  // One reload under the lifecycle lock; true when the core took the routing or nothing was to do.
  QCoro::Task<bool> hotReloadRoutingOnce();
  // The routing rules changed: a routing reload (the lane-rules generation moves on first).
  void onRoutingRulesChanged();
  // Listens to the store's changes and loads the reload's rules from it; once per process.
  void attachRoutingRules(RoutingRules& rules);
  // dravi_reload_routing on a worker; -2 when the core lacks it.
  QCoro::Task<std::int64_t> reloadCoreRouting(std::string routingJson);
  // The loaded core cannot hot-reload routing: the session offers no lane-only reloads until the
  // next connect or the finalisation clears it.
  bool routingUpdateDeferred = false;
  // --- end policy and reload ---

  // --- liveness ---
  // The probe of a healthy status tick, started and not awaited; one at a time, and only while a
  // session with a node runs and neither a lifecycle operation nor a crash recovery does. Without
  // network (for at most ten minutes) it counts nothing; an in-tunnel failure counts only on the
  // breaker's evidence or a definitive fresh-egress failure; when the in-tunnel probe cannot run,
  // the fresh-egress probe decides, excused by traffic (ten times) and fenced by a republished
  // scope (twice). A good probe refunds the recovery budget, ends recovering and starts the entry
  // pool failback check; three counted failures of an engine that reports running record a stale
  // tunnel and start the unexpected-stop recovery. A result about an older session is dropped.
  void runLivenessProbe();
  // Points an unset runLivenessProbe hook at this manager's own probe (the process-wide manager uses it).
  void useOwnLivenessProbe();
  // After a good liveness probe: when the node's plain entry pool moves back to a preferred
  // member, the session reconnects through it (or, while busy, leaves it to the next connect).
  QCoro::Task<void> probeEntryPoolAfterLiveness(ServerNode node);
  // The core's egress counters for the session's main outbound; none without a loaded core, in a
  // chained-exit session, or when the answer is not a reading of this session.
  std::optional<EgressScopeSnapshot> readBreakerSnapshot();
  // The diagnostics record of a tunnel declared stale, queued as recovery telemetry. `tunnel`:
  // the in-tunnel outcome when that probe counted the failures.
  void recordStaleLivenessRecovery(const std::optional<std::string>& wakeReason, const LivenessProbeOutcome& freshEgress,
                                   const std::optional<TunnelProbeOutcome>& tunnel = std::nullopt,
                                   std::optional<BreakerEvidence> evidence = std::nullopt,
                                   const std::optional<std::string>& breaker = std::nullopt);
  // --- end liveness ---

  // --- system proxy watchdog ---
  // In system-proxy mode the live proxy settings are observed every 30 s; a deviation marks the
  // session degraded and is logged, nothing more. Start (after every successful connect) stops a
  // running watchdog and starts it again only in system-proxy mode.
  void startSystemProxyWatchdog();
  void stopSystemProxyWatchdog();
  // Connected in system-proxy mode, no lifecycle operation, crash recovery or system route change.
  bool isSystemProxyWatchdogActive() const;
  QCoro::Task<SystemProxyObservation> observeSystemProxy();
  void reportSystemProxyObservation(SystemProxyObservation observation);
  // None until the first start in system-proxy mode; kept afterwards.
  const class SystemProxyWatchdog* systemProxyWatchdog() const { return systemProxyWatchdog_.get(); }
  // Installs the start and stop above where the stages' part and the hook are unset.
  void useOwnSystemProxyWatchdog();
  // --- end system proxy watchdog ---

 private:
  struct Wired {};
  MirdCore(MirdCoreSetup setup, Wired);
  static MirdCoreSetup wired(MirdCoreSetup setup);

  QCoro::Task<CoreTeardownResult> runTeardownCleanup();
  QCoro::Task<CoreTeardownResult> teardownSession();
  QCoro::Task<CoreTeardownResult> stopCoreOwnedTun();
  QCoro::Task<CoreTeardownResult> stopCoreWithNetworking();
  QCoro::Task<std::int64_t> stopNativeCore();
  // The queued halves of setSystemRoute: the restore, and the apply that reports to `answer` by its
  // time limit but holds the queue until it has really ended.
  QCoro::Task<void> restoreSystemRoute();
  QCoro::Task<void> enableSystemRoute(Completer<void> answer);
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

  // --- teardown and recovery (private) ---
  void reportUnexpectedStop(const UnexpectedStop& event);
  QCoro::Task<void> giveUpRecovery(RecoveryContext context);
  QCoro::Task<void> slowRetryRecovery(RecoveryContext context);
  QCoro::Task<void> fastRetryRecovery(RecoveryContext context, int attempt);
  void scheduleNextRecoveryAttempt(const RecoveryContext& context);
  // The series is over: recovering and the attempt budget go back when the session is still its own.
  void endRecoverySeries(const RecoveryContext& context);
  bool killSwitchOn() const;
  TimerHandle nextRecoveryAttempt_;
  // Rates are measured on the monotonic clock: a wall clock set back must not freeze them.
  std::chrono::steady_clock::time_point trafficBaselineAt_{};
  // --- end teardown and recovery (private) ---

  // --- connect stages (private) ---
  ConnectStageParts& stageParts();
  // The stored settings a connect reads (the stage parts' when set).
  struct ConnectSettingsSnapshot connectSettings();
  // The start-up sweep's part: engines of this installation left holding the listener ports.
  QCoro::Task<void> endStaleEngines();
  QCoro::Task<bool> connectStagesBody(const ConnectRequest& request, TunnelMode mode, RouteMode routeMode,
                                      std::chrono::steady_clock::time_point started);
  QCoro::Task<bool> failConnectWithError(std::exception_ptr error);
  QCoro::Task<bool> startNativeTunFor(struct NativeTunStartRequest request);
  // The retained cleanup after a failed start, bounded by kFailureCleanupWait: whether it
  // confirmed the teardown; none when it is still running.
  QCoro::Task<std::optional<bool>> runBoundedFailureCleanup();
  QCoro::Task<void> resetAfterFailedStart();
  std::optional<std::filesystem::path> staleConfigDir_;
  // --- end connect stages (private) ---

  // --- bypass and listeners (private) ---
  std::int64_t tunStartCount_ = 0;
  std::map<std::string, int> latencyExtras_;  // address -> measurements holding it
  QCoro::Task<void> reconcileLatencyBypass(std::string phase);  // "enter" or "exit"
  std::optional<std::uint64_t> tunStartEpoch_;
  TimerHandle initialBypassReconcileTimer_;
  QCoro::Task<std::vector<std::string>> resolveControlPlaneHosts(std::vector<std::string> hosts, std::string label);
  QCoro::Task<std::vector<std::string>> resolveControlPlaneHost(std::string host, std::string label);
  QCoro::Task<bool> probeLocalListener(int port);
  QCoro::Task<std::int64_t> launchNativeTunAsync(std::vector<std::string> bypass, const ServerNode& node);
  QCoro::Task<std::int64_t> launchNativeTunBlocking(std::vector<std::string> bypass, const ServerNode& node);
  // --- end bypass and listeners (private) ---

  // --- policy and reload (private) ---
  QCoro::Task<bool> runConnectGateCheck();
  QCoro::Task<void> routingReloadLoop(Completer<bool> completer);
  QCoro::Task<bool> hotReloadUnderLock(bool fullRebuild, bool& candidateInUse);
  struct ConnectGate {
    bool armed = false;
    std::optional<std::int64_t> loginGeneration;
    std::string airportId;
    std::optional<SharedTask<bool>> inFlight;
  };
  ConnectGate connectGate_;
  std::unique_ptr<TransactionalEgressContract> egressContract_;
  std::unique_ptr<EgressRecoveryState> egressRecovery_;
  EgressRecoveryHost egressRecoveryHost();
  std::optional<SharedTask<bool>> routingReloadRunning_;
  Subscription routingRulesSubscription_;
  bool routingRulesAttached_ = false;
  // --- end policy and reload (private) ---

  // --- liveness (private) ---
  // What a probe captured of the session at its start; the result is dropped once any of it moved on.
  struct LivenessSession {
    std::int64_t generation = 0;
    std::uint64_t epoch = 0;
    std::optional<ServerNode> node;
    std::optional<ServerNode> activeNode;  // the entry or lane node in use, else the node
    std::int64_t connectGeneration = 0;
  };
  bool livenessSuperseded(const LivenessSession& probe) const;
  QCoro::Task<void> livenessProbeBody(std::int64_t generation);
  QCoro::Task<void> livenessProbeSteps(LivenessSession probe, std::optional<std::string> wakeReason);
  QCoro::Task<void> freshEgressLivenessProbe(LivenessSession probe, std::optional<std::string> wakeReason);
  QCoro::Task<void> handleTunnelProbe(std::optional<EgressScopeSnapshot> before, LivenessSession probe,
                                      std::optional<std::string> wakeReason, TunnelProbeOutcome outcome);
  // The fresh-egress answer for the probe's node; a throw or a missing probe is inconclusive.
  QCoro::Task<LivenessProbeOutcome> probeFreshEgress(LivenessSession probe);
  // A good probe: the recovery budget back (`who` answered), the fail-closed hold lifted.
  void takeLivenessSuccess(const char* who);
  void noteLivenessEngagement(const LivenessSession& probe);
  void startEntryPoolFailbackCheck(const LivenessSession& probe);
  // A stale tunnel is declared only while the engine says it runs: one that is gone is the health
  // check's to find.
  bool engineReportsRunning();
  // The back-off reconnect of a stale tunnel, not awaited.
  void startStaleLivenessRecovery(const std::string& reportedError, json probeDetail);
  // --- end liveness (private) ---

  // --- system proxy watchdog (private) ---
  std::shared_ptr<SystemProxyWatchdog> systemProxyWatchdog_;
  // --- end system proxy watchdog (private) ---
};

}  // namespace kq
