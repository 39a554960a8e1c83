/*
 * Assembles the connection service and holds its lifecycle lock, fail-closed flags, resets, log
 * guard and small queries. wired() fills each dependency the caller left unset; the constructor
 * then ties the parts together with callbacks that point back into the object. Core log lines
 * arrive through the bridge and pass guardReservedFakeIp(), which, like the memory watchdog's
 * host, can end the session through userDisconnect(). finalizeDisconnected() gathers the resets,
 * and releasing the lock or leaving fail-closed asks for a new lane pool check.
 */
#include "client/connection/mird_core.h"

#include <regex>

#include <unistd.h>

#include <fstream>

#include "client/connection/connectivity.h"
#include "client/core/hubrin_traffic_rate.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/tun_memory_watchdog.h"
#include "client/net/bundle_trust_file.h"
#include "client/net/deployment_settings.h"
#include "client/panel/airport_service.h"
#include "client/routing/proxy_config.h"
#include "client/settings/settings_service.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/system_route/system_proxy_ops.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// The second number in statm is the resident size in pages, so it is multiplied by the page size:
// 25600 pages of 4096 bytes give 104857600. Where the file cannot be read the result is empty, not
// zero.
std::optional<std::int64_t> statmResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(statm >> size >> resident) || resident < 0) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * page;
}

std::string lowerTrimmed(std::string_view text) { return toLowerAscii(trimView(text)); }

// Holds the core by reference across the wait, so the core must outlive the detached task.
QCoro::Task<void> disconnectUnawaited(MirdCore& core) { co_await core.userDisconnect(); }

// The core checks policy bundles against the deployment's own document key.
QCoro::Task<void> writeCoreTrust(std::filesystem::path dataDir) {
  // The path is copied into the closure because the write runs on a worker; the settings are read
  // there as well, when the write happens.
  auto write = [dataDir] { writeBundleTrustFile(dataDir, DeploymentSettings::current().transportBundle); };
  co_await runOnWorker(write, "core-trust");
}

// The connection service as the TUN memory watchdog's check sees it: the check's hard-limit count
// and trip flag are the service's over-count and warned flag.
class ServiceTunMemoryHost : public TunMemoryWatchdogHost {
 public:
  // Keeps a reference to the core, which therefore has to outlive the host and any tick that still
  // holds it.
  ServiceTunMemoryHost(MirdCore& core, std::function<std::optional<std::int64_t>()> residentBytes, std::string platform,
                       std::function<void(CrashCapture)> capture)
      : core_(core), residentBytes_(std::move(residentBytes)), platform_(std::move(platform)), capture_(std::move(capture)) {}

  bool nativeTunSessionRunning() const override {
    return core_.session.isRunning && core_.session.activeMode == TunnelMode::tun && core_.session.nativeTunActive;
  }
  // Handed out by reference, so the count carries over between ticks, and a reset by
  // stopTunMemoryWatchdog() is seen by the next check.
  int& hardLimitHits() override { return core_.tun.tunMemoryOverCount; }
  bool& tripped() override { return core_.tun.tunMemoryWarned; }
  // Calling an empty std::function would throw, so a missing reader counts as an unknown size.
  std::optional<std::int64_t> residentMemoryBytes() override { return residentBytes_ ? residentBytes_() : std::nullopt; }
  std::string platformWord() const override { return platform_; }
  RouteMode routeMode() const override { return core_.session.routeMode; }
  TunnelMode tunnelMode() const override { return core_.session.activeMode; }
  void setLastFailureMessage(const std::string& message) override { core_.session.lastErrorMessage = message; }
  void log(const std::string& line) override { core_.log(line); }
  void recordCrashReport(const std::string& kind, const std::string& message, const json& data) override {
    CrashCapture report;
    report.crashType = kind;
    report.errorMessage = message;
    report.extra = data;
    capture_(std::move(report));
  }
  QCoro::Task<void> userDisconnect() override { co_await core_.userDisconnect(); }

 private:
  MirdCore& core_;
  std::function<std::optional<std::int64_t>()> residentBytes_;
  std::string platform_;
  std::function<void(CrashCapture)> capture_;
};

}  // namespace

// Fills only empty fields, so a caller can replace one dependency and keep the defaults for the
// others. The first three lines must stay first, because later defaults copy the core, clock and
// log settled there.
MirdCoreSetup MirdCore::wired(MirdCoreSetup setup) {
  if (!setup.init.core) setup.init.core = &ZuvavOroz::instance();
  if (!setup.init.clock) setup.init.clock = &Clock::system();
  if (!setup.init.log) setup.init.log = [](std::string_view line) { appLog(line); };
  if (!setup.capabilities.core) setup.capabilities.core = setup.init.core;
  if (!setup.bridge.clock) setup.bridge.clock = setup.init.clock;
  if (!setup.bridge.log) setup.bridge.log = setup.init.log;
  if (!setup.capabilities.log) setup.capabilities.log = setup.init.log;
  if (!setup.systemProxyOps) setup.systemProxyOps = SystemProxyOps::platform();
  if (!setup.fences) setup.fences = &ConnectFences::instance();
  if (setup.platformName.empty()) setup.platformName = PlatformProfile::instance().platformName();
  if (!setup.residentMemoryBytes) setup.residentMemoryBytes = statmResidentBytes;
  if (!setup.connectivity) setup.connectivity = &Connectivity::system();
  if (!setup.random) setup.random = makeRandomSource();
  if (!setup.tunNotifierSpawn) setup.tunNotifierSpawn = spawnTunHealthWorker;
  if (!setup.portEnvironment.clock) setup.portEnvironment.clock = setup.init.clock;
  if (!setup.portEnvironment.enginePath) {
    // Captures the core pointer and not the setup, which is gone by the time this runs. The path
    // is asked for on each call.
    setup.portEnvironment.enginePath = [core = setup.init.core]() -> std::optional<std::string> {
      const std::optional<std::filesystem::path> engine = core->enginePath();
      if (!engine) return std::nullopt;
      return engine->string();
    };
  }
  // This and the following setting hooks read the service when called, so a setting changed later
  // is picked up.
  if (!setup.hooks.enableSocksProxySetting)
    setup.hooks.enableSocksProxySetting = [] { return SettingsService::instance().enableSocksProxy(); };
  if (!setup.hooks.storedTunnelMode) setup.hooks.storedTunnelMode = [] { return SettingsService::instance().tunnelMode(); };
  if (!setup.hooks.routeModeSetting) {
    setup.hooks.routeModeSetting = [] { return std::optional<std::string>(SettingsService::instance().routeMode()); };
  }
  if (!setup.hooks.currentAirportId) setup.hooks.currentAirportId = [] { return AirportService::instance().airportId(); };
  if (!setup.hooks.setLastUsedNode) {
    setup.hooks.setLastUsedNode = [](std::string name) { return SettingsService::instance().setLastUsedNode(std::move(name)); };
  }
  if (!setup.hooks.buildLaneOutbounds) {
    setup.hooks.buildLaneOutbounds = [](const ServerNode& node, const LaneSplitPlan& plan) {
      return ProxyConfig::instance().buildOutbounds(node, nullptr, &plan);
    };
  }
  if (!setup.hooks.reportRecoveryTelemetry) {
    // Until the telemetry is wired the record goes to the log, redacted as the outbox would take it:
    // details carry command output, addresses and panel URLs.
    auto log = setup.init.log;
    // Command output may hold bytes that are not valid UTF-8; the replace handler substitutes them
    // where dump() would otherwise throw. The log function is captured by value because the setup
    // does not live as long as the hook.
    setup.hooks.reportRecoveryTelemetry = [log](const json& details, const std::string& kind, const std::string& message) {
      log("[MirdCore] recovery telemetry (source=mird_core_service kind=" + kind + "): " + LogRedactor::redact(message) +
          " " + LogRedactor::redact(details.dump(-1, ' ', false, json::error_handler_t::replace)));
    };
  }
  if (!setup.hooks.shutdownHubrinTraffic) {
    setup.hooks.shutdownHubrinTraffic = [] {
      // Runs detached, so the caller does not wait for the stop. The closeHubrinTransports default
      // differs in two ways: it passes false and returns the task to be awaited.
      spawnDetached(HubrinTrafficRate::instance().stop(true), "traffic rate stop");
    };
  }
  if (!setup.hooks.closeHubrinTransports) {
    setup.hooks.closeHubrinTransports = [] { return HubrinTrafficRate::instance().stop(false); };
  }
  return setup;
}

// Completes the setup before any member is built. The Wired tag picks the constructor below, which
// can then use the clock, core and log without null checks.
MirdCore::MirdCore(MirdCoreSetup setup) : MirdCore(wired(std::move(setup)), Wired{}) {}

// The setup is copied from and not moved, since several members take the same clock, log or core.
// The callbacks capture this while later members do not exist yet, so none of them may run until
// construction is over.
MirdCore::MirdCore(MirdCoreSetup setup, Wired)
    : kelvoraReport([&] {
        KelvoraReportLoopSetup loop;
        loop.clock = setup.init.clock;
        loop.random = setup.random;
        loop.report = [this] { return reportKelvoraEntryQuality(); };
        return loop;
      }()),
      bypass([&] {
        BypassReconcilerSetup reconciler;
        reconciler.clock = setup.init.clock;
        // Stricter than the running flag below: while the lifecycle lock is held, or during crash
        // recovery or fail-closed, the state is settling and not connected.
        reconciler.connected = [this] { return lateLanePoolState() == LateLanePoolConnection::connected; };
        reconciler.running = [this] { return session.isRunning; };
        reconciler.teardownInProgress = [this] { return fences_->boundedTeardownsInFlight > 0; };
        reconciler.connectionEpoch = [this] { return static_cast<std::int64_t>(fences_->connectEpoch); };
        reconciler.reconcile = [this](std::string reason) -> QCoro::Task<void> {
          // The hook is looked up at each call, so one that is installed after construction is
          // used too.
          if (hooks_.reconcileTunBypass) co_await hooks_.reconcileTunBypass(std::move(reason));
        };
        reconciler.recordLaneDiagnostic = [this](const std::string& reason, const json& details) {
          if (hooks_.recordLaneDiagnostic) hooks_.recordLaneDiagnostic(reason, details);
        };
        return reconciler;
      }()),
      livenessPolicy(*setup.init.clock, [this]() -> QCoro::Task<bool> { return isNetworkOffline(); }),
      core_(setup.init.core),
      clock_(setup.init.clock),
      log_(setup.init.log),
      systemProxyOps_(setup.systemProxyOps),
      crashReport_(setup.crashReport),
      connectivity_(setup.connectivity),
      tunNotifierSpawn_(setup.tunNotifierSpawn),
      portEnvironment_(setup.portEnvironment),
      fences_(setup.fences),
      platformName_(setup.platformName),
      residentMemoryBytes_(setup.residentMemoryBytes),
      hooks_(setup.hooks),
      contractCheck_(setup.init.log),
      bridge_([&] {
        CoreLogBridgeSetup bridge = setup.bridge;
        // The caller's inspector has to be saved before the field is replaced, or it would be
        // lost. The guard sees each line first, then the saved inspector.
        auto inspect = bridge.inspectLine;
        bridge.inspectLine = [this, inspect](const std::string& line) {
          guardReservedFakeIp(line);
          if (inspect) inspect(line);
        };
        return bridge;
      }()),
      capabilities_(setup.capabilities),
      initializer_([&] {
        CoreInitializerSetup init = setup.init;
        init.bridge = &bridge_;
        init.refreshCapabilities = [this] { return capabilities_.refreshCapabilities(true); };
        // egressRecovery_ is created in the constructor body, so neither this callback nor the
        // next may be called before that.
        init.configureTransactionalEgress = [this] { return egressRecovery_->configureAtInitialisation(); };
        init.clearTransactionalEgressGate = [this] { egressRecovery_->clear(); };
        // Unlike the callbacks above, which replace whatever the caller set, this is only a
        // default.
        if (!init.prepareDataDir) init.prepareDataDir = writeCoreTrust;
        return init;
      }()) {
  TransactionalEgressContract::Setup contract;
  contract.appSupportDir = setup.init.appSupportDir;
  contract.core = [this] { return TransactionalEgressCore(*core_); };
  egressContract_ = std::make_unique<TransactionalEgressContract>(std::move(contract));
  egressRecovery_ = std::make_unique<EgressRecoveryState>(egressRecoveryHost());
  if (setup.registerSessionSummary) {
    // The provider captures this; the flag tells the destructor to take it back.
    CrashReport::setSummaryProvider([this] { return sessionSummary(); });
    summaryRegistered_ = true;
  }
  // Set here and not in wired(), because the default needs the object itself.
  if (!hooks_.startTunMemoryWatchdog) {
    hooks_.startTunMemoryWatchdog = [this](const ServerNode& node) { startTunMemoryWatchdog(node); };
  }
}

MirdCore::~MirdCore() {
  // Only tests destroy one; the process-wide instance lives on.
  if (summaryRegistered_) CrashReport::setSummaryProvider({});
}

MirdCore& MirdCore::instance() {
  // The static is ready only after the useOwn steps have run, so other threads never get a
  // half-equipped service. Those steps must not call instance() themselves, as re-entering the
  // initialisation of a static is undefined.
  static MirdCore* core = [] {
    auto* manager = new MirdCore();  // process-wide, never destroyed
    manager->useOwnConnectSteps();
    manager->useOwnLivenessProbe();
    manager->useOwnTunBypassReconcile();
    manager->useOwnSystemProxyWatchdog();
    return manager;
  }();
  return *core;
}

void MirdCore::log(const std::string& line) const { log_(line); }

CrashReport& MirdCore::crashReport() const { return crashReport_ ? *crashReport_ : CrashReport::instance(); }

QCoro::Task<bool> MirdCore::ensureInitialized() {
  const bool ok = co_await initializer_.ensureInitialized();
  // Only ever raised here; a failed attempt does not clear a flag set by an earlier success.
  if (ok) session.isInitialized = true;
  // Taken over after a failure as well, so the core's log can still be found. An empty path does
  // not wipe a known one.
  if (initializer_.coreTextLogPath()) logBridge.coreLogPath = initializer_.coreTextLogPath();
  co_return ok;
}

bool MirdCore::isCoreLoaded() const { return core_->loaded(); }

bool MirdCore::ffiLoaded() const { return (session.isInitialized || initializer_.initialized()) && core_->loaded(); }

// --- lifecycle lock ---

QCoro::Task<void> MirdCore::acquireLifecycleLock() {
  // Counted before the wait, so callers still queued are included. releaseLifecycleLock() does not
  // lower the number.
  ++lanes.lifecycleLockCount;
  AsyncLock::Guard guard = co_await lifecycleLock_.lock();
  lifecycleGuard_.emplace(std::move(guard));
}

void MirdCore::releaseLifecycleLock() {
  if (lifecycleGuard_) {
    // The member is emptied before the unlock, because the next waiter may resume at once and
    // store its own guard there; a reset afterwards would drop that guard.
    AsyncLock::Guard guard = std::move(*lifecycleGuard_);
    lifecycleGuard_.reset();
    guard.unlock();
  }
  // Comes after the unlock, since lateLanePoolState() answers settling while the lock is held. It
  // also runs when there was no guard to release.
  hook(hooks_.scheduleLateLanePoolCheck);
}

// --- fail-closed states ---

void MirdCore::setFailClosed(bool value) {
  // Repeating the current value neither notifies listeners nor schedules a check.
  if (recovery.failClosed == value) return;
  recovery.failClosed = value;
  failClosedNotifier.set(value);
  if (!value) hook(hooks_.scheduleLateLanePoolCheck);
}

void MirdCore::clearFailClosed(const std::string& reason) {
  // Works on the kill-switch hold alone; recovery.failClosed changes only through setFailClosed().
  // Without a hold nothing is logged or notified.
  if (!recovery.killSwitchHold) return;
  recovery.killSwitchHold = false;
  killSwitchHoldNotifier.set(false);
  log("[MirdCore] fail-closed cleared: " + reason);
}

// --- resets ---

void MirdCore::resetLaneState() {
  // The pin is released only if reset() returns true.
  if (lanes.laneState.reset()) hook(hooks_.releaseLanePin);
}

void MirdCore::releaseLaneArtifacts() {
  hook(hooks_.resetLaneRulesScheduler);
  lanes.laneRulesSuspended = false;
  // The field is emptied before the hook runs, so a repeated or nested call finds nothing to
  // release a second time. It is emptied even when no hook is set.
  if (auto ruleSet = std::exchange(lanes.laneRuleSet, std::nullopt); ruleSet && hooks_.releaseLaneRuleSet)
    hooks_.releaseLaneRuleSet(*ruleSet);
  if (auto ipSet = std::exchange(lanes.laneIpSet, std::nullopt); ipSet && hooks_.releaseLaneIpSet)
    hooks_.releaseLaneIpSet(*ipSet);
}

void MirdCore::stopTunMemoryWatchdog() {
  tun.tunMemoryTimer.cancel();
  tun.tunMemoryOverCount = 0;
  tun.tunMemoryWarned = false;
  // The fake-IP guard is re-armed along with the memory watchdog, since both trip at most once per
  // session.
  tun.fakeIpGuardTripped = false;
}

void MirdCore::startTunMemoryWatchdog(const ServerNode& node) {
  // Cancelled first, so starting again cannot leave the previous timer running. The counters start
  // from zero too.
  tun.tunMemoryTimer.cancel();
  tun.tunMemoryOverCount = 0;
  tun.tunMemoryWarned = false;
  tun.fakeIpGuardTripped = false;
  // Shared between the timer and the ticks, so a tick still in progress keeps its host after the
  // timer is cancelled.
  auto host = std::make_shared<ServiceTunMemoryHost>(*this, residentMemoryBytes_, toLowerAscii(platformName_),
                                                     [this](CrashCapture report) {
                                                       crashReport().captureDetached(std::move(report), "TUN memory watchdog crash report");
                                                     });
  auto check = [host, node] { spawnDetached(TunMemoryWatchdog::tick(host, node), "TUN memory watchdog"); };
  // The first check is made at once and does not wait a full interval.
  check();
  tun.tunMemoryTimer = clock_->periodic(TunMemoryWatchdog::kInterval, check);
}

void MirdCore::stopLaneHealthTick() {
  // Cancelling the timer does not end a tick that is already suspended, so the generation moves on
  // and an old tick can be told from a new one.
  ++lanes.laneHealthGeneration;
  lanes.laneHealthTimer.cancel();
  lanes.laneHealthTickRunning = false;
  lanes.laneTelemetryFailures = 0;
}

void MirdCore::resetStatusMonitors() {
  hook(hooks_.stopSystemProxyWatchdog);
  tun.tunStatusTimer.cancel();
  laneStatus.resetForStatusMonitors();
  hook(hooks_.cancelPendingReconnect);
  lanes.pendingLaneSwap.reset();
  lanes.laneSwapFailures.clear();
  lanes.laneSwapTargets.clear();
  tun.tunStatusCheckTimer.cancel();
}

void MirdCore::resetRelayProbe() {
  kelvoraReport.reset();
}

void MirdCore::resetTunBypassState() {
  if (hooks_.removeControlPlaneListeners) {
    try {
      // An exception is swallowed so that the bypass state and the fingerprint below are still
      // cleared.
      hooks_.removeControlPlaneListeners();
    } catch (...) {
      // A listener that cannot be removed belongs to a source that is gone.
    }
  }
  bypass.reset();
  controlPlaneFingerprint.reset();
}

// Puts the session back to its idle values and tells listeners last, so whoever reacts to the
// notifier reads a finished state. It may be called when nothing is running; it then keeps the
// earlier end time and duration.
void MirdCore::finalizeDisconnected() {
  resetLaneState();
  releaseLaneArtifacts();
  log("[MirdCore] Finalizing disconnected state (activeOutbound=" + session.activeOutbound + ")");
  stopLogBridge();
  hook(hooks_.requestFlowUpload);
  // Must come before isRunning is cleared below. A session connected 90 seconds ago stores 90000
  // ms; without a connect time the duration is emptied, so no older value lingers.
  if (session.isRunning) {
    const auto now = clock_->now();
    session.disconnectedAt = now;
    if (session.connectedAt) {
      session.lastSessionDuration = std::chrono::duration_cast<std::chrono::milliseconds>(now - *session.connectedAt);
    } else {
      session.lastSessionDuration.reset();
    }
  }
  session.isRunning = false;
  // During crash recovery the node, the session id and the attempt count stay, because the
  // recovery still needs to know what to restore and how often it has tried.
  if (!recovery.crashRecoveryActive) {
    session.activeNode.reset();
    session.effectiveNode.reset();
    session.connectionSessionId.reset();
    recovery.recoveryAttempts = 0;
  }
  session.acceptedRouting.reset();
  session.configText.reset();
  bypass.laneSwapBypassPending().clear();
  lanes.laneSwapStateUnknown = false;
  session.lastUploadTotal = 0;
  session.lastDownloadTotal = 0;
  session.lastTrafficSampleAt.reset();
  session.appliedRouteMode = session.routeMode;
  session.activeMode = TunnelMode::systemProxy;
  session.chainExitActive = false;
  session.chainExitBlocksUdp = false;
  session.nativeTunActive = false;
  liveness.livenessExpediteReason.reset();
  // Reset only after the log line above has named the outbound that was in use.
  session.activeOutbound = "p0";
  session.systemProxyDegraded = false;
  session.systemProxyDegradedReason.reset();
  session.activeListeners.clear();
  stopTunMemoryWatchdog();
  hook(hooks_.shutdownHubrinTraffic);
  resetTunBypassState();
  setCleanupPending(false);
  // If the value is already false there is no change to report, so publish() is called to let
  // listeners hear of this end as well.
  if (runningNotifier.value()) {
    runningNotifier.set(false);
  } else {
    runningNotifier.publish();
  }
  log("[MirdCore] Disconnected");
}

// --- reserved fake-IP guard ---

std::optional<std::string> MirdCore::reservedFakeIpFromLogLine(const std::string& line) {
  // A cheap text search that spares most lines the regular expression.
  if (line.find("Answered fake DNS query") == std::string::npos) return std::nullopt;
  static const std::regex pattern(R"(\bfake_ip=([0-9]{1,3}(?:\.[0-9]{1,3}){3})\b)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  const std::string address = match[1].str();
  if (address == "198.18.0.1" || address == "198.18.0.2") return address;
  return std::nullopt;
}

void MirdCore::guardReservedFakeIp(const std::string& line) {
  if (!session.isRunning || session.activeMode != TunnelMode::tun || !session.nativeTunActive || tun.fakeIpGuardTripped)
    return;
  const auto address = reservedFakeIpFromLogLine(line);
  if (!address) return;
  // Set before the report and the disconnect, so further matching lines cause neither again.
  // Starting or stopping the memory watchdog clears it.
  tun.fakeIpGuardTripped = true;
  const std::string message =
      "TUN fake-IP allocator assigned reserved address " + *address + "; disconnected to prevent a routing loop.";
  // finalizeDisconnected() does not touch this field, so it does not erase the reason for the
  // disconnect.
  session.lastErrorMessage = message;
  log("[MirdCore] " + message + " line=\"" + line + "\"");
  CrashCapture report;
  report.crashType = "tun_fake_ip_gateway_collision";
  report.errorMessage = message;
  report.stackTrace = line;
  report.extra = json{{"reserved_fake_ip", *address},
                      {"platform", toLowerAscii(platformName_)},
                      {"route_mode", std::string(enumName(session.routeMode))},
                      {"tunnel_mode", std::string(tunnelModeWord(session.activeMode))}};
  crashReport().captureDetached(std::move(report), "fake-IP guard crash report");
  // The log inspector is a plain callback and cannot wait, so the disconnect runs detached.
  spawnDetached(disconnectUnawaited(*this), "fake-IP guard disconnect");
}

// --- core log bridge ---

void MirdCore::startLogBridge(bool fromEnd) {
  const auto& path = logBridge.coreLogPath;
  if (!path || path->empty()) return;
  if (bridge_.logPath() != path) bridge_.setLogPath(path);
  // A running bridge is left alone unless the caller asks to start from the end, which forces a
  // restart.
  if (bridge_.timerRunning() && !fromEnd) return;
  ++logBridge.logBridgeGeneration;
  bridge_.start(fromEnd);
  // Takes the bridge's own answer, so a start that armed no timer is not recorded as armed.
  logBridge.tickArmed = bridge_.timerRunning();
}

void MirdCore::stopLogBridge() {
  // Moves on even if the bridge was not running.
  ++logBridge.logBridgeGeneration;
  bridge_.stop();
  logBridge.tickArmed = false;
}

// --- helpers ---

json MirdCore::sessionSummary() const {
  // Goes into crash reports, so it holds only the protocol, the two modes and the running flag,
  // with no node name or address.
  return json{{"protocol", session.activeNode ? session.activeNode->protocol() : std::string("none")},
              {"route_mode", std::string(enumName(session.routeMode))},
              {"tunnel_mode", std::string(tunnelModeWord(session.activeMode))},
              {"tunnel_running", session.isRunning}};
}

LateLanePoolConnection MirdCore::lateLanePoolState() const {
  // Tested before isRunning, so a running session in the middle of a change counts as settling and
  // not as connected.
  if (lifecycleLockHeld() || recovery.crashRecoveryActive || recovery.failClosed) return LateLanePoolConnection::settling;
  return session.isRunning ? LateLanePoolConnection::connected : LateLanePoolConnection::idle;
}

bool MirdCore::isEgressRecoveryCurrent() const { return egressRecovery_->completeForCurrentScope(); }

bool MirdCore::isGlobalRouteModeSetting() const {
  if (!hooks_.routeModeSetting) return false;
  const auto stored = hooks_.routeModeSetting();
  // A missing hook or an unset value counts as not global, and the match is exact.
  return stored && *stored == "global";
}

bool MirdCore::isServicePausedNow() const {
  if (!hooks_.servicePaused) return false;  // a core without bundle functions has no policy
  // An empty answer from the hook counts as not paused.
  return hooks_.servicePaused().value_or(false);
}

// True only for two nodes of the same protocol: wireguard when both share their tunnel, or tovaque
// when both are secured. Any other pair is false, even two nodes of one other protocol.
bool MirdCore::sameTunnelFamily(const ServerNode& a, const ServerNode& b) {
  // Returns a pointer into the node's own settings, valid only while that node lives, or null when
  // the key is absent.
  auto setting = [](const ServerNode& node, const char* key) -> const json* {
    const json& settings = node.settings();
    if (!settings.is_object()) return nullptr;
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
  };
  auto sharesTunnel = [&](const ServerNode& node) {
    const json* value = setting(node, "shareTunnel");
    // Needs a JSON true; the text "true" or the number 1 does not count.
    return value && value->is_boolean() && value->get<bool>();
  };
  auto security = [&](const ServerNode& node) {
    std::string text;
    // The settings text wins over the node's own field, and with neither the answer is tls.
    if (const json* value = setting(node, "security"); value && value->is_string()) {
      text = value->get<std::string>();
    } else if (node.security()) {
      text = *node.security();
    } else {
      text = "tls";
    }
    text = lowerTrimmed(text);
    // Whatever is not none or reality becomes tls, empty text included. " None " is trimmed and
    // lowered to none, so that node is not secured.
    return text == "none" || text == "reality" ? text : std::string("tls");
  };
  const std::string pa = lowerTrimmed(a.protocol());
  const std::string pb = lowerTrimmed(b.protocol());
  if (pa == "wireguard" && pb == "wireguard") return sharesTunnel(a) && sharesTunnel(b);
  if (pa == "tovaque" && pb == "tovaque") {
    auto secured = [&](const ServerNode& node) {
      const std::string s = security(node);
      return s == "tls" || s == "reality";
    };
    return secured(a) && secured(b);
  }
  return false;
}

}  // namespace kq
