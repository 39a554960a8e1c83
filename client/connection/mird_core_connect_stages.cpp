// MirdCore's connect: decide whether a running session can be switched in place, else tear it
// down; then load the core, lock the local ports, gather rules and bypass addresses, build the
// configuration, start the core, restore the policy bundle runtime, check the listeners and
// apply the tunnel mode. Every exit answers true with the session recorded, or false with a
// user-facing text and the native side stopped or handed to the retained cleanup.

#include <QHostAddress>

#include <algorithm>
#include <exception>
#include <utility>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/records/connect_stages.h"
#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/core/hubrin_traffic_rate.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/nodes/latency_test.h"
#include "client/nodes/user_subscription_service.h"
#include "client/settings/settings_service.h"
#include "client/system_route/tun_preflight.h"

namespace kq {

namespace {

// Takes a connect request to a running tunnel, or to a failure text and a cleaned-up session.
// runConnectStages settles tunnel mode and route, tries the in-place switches on a running session
// and otherwise tears it down; connectStagesBody then does the start, and an exception from it
// ends in failConnectWithError. The steps communicate through session, lanes, recovery and
// cleanup, so the order in which those are written matters. ConnectStageParts holds replaceable
// callbacks: an unset one is skipped or gets a built-in substitute, and useOwnConnectSteps fills
// some of the gaps.
constexpr const char* kModeSwitchStillStopping =
    "The tunnel was stopped to apply the new routing mode but is still shutting down, so it could not be restarted "
    "yet. The new mode is kept; reconnect in a few seconds.";
constexpr const char* kEngineRunningWhileIdle = "The previous tunnel runtime could not be confirmed stopped. Please wait and retry.";
constexpr const char* kCoreStartTimedOut =
    "Connection timed out after 30s. The selected node may be unreachable — try another node.";
constexpr const char* kBundleNotRestored = "Bundle runtime state could not be restored before connection";
constexpr const char* kTunStartFailed = "Native TUN could not start";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }
std::string stageBoolText(bool value) { return value ? "true" : "false"; }
std::string endpoint(const ServerNode& node) { return node.server() + ":" + std::to_string(node.port()); }
std::string dialLine(const ServerNode& node) { return node.protocol() + "://" + endpoint(node); }

// setAddress parses address literals and does no DNS lookup, so a host name gives nullopt. The TUN
// checks use that to tell a resolved node from an unresolved one.
std::optional<QHostAddress> ipAddress(const std::string& text) {
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(text))) return std::nullopt;
  return address;
}
// An IPv6 literal parses but still answers false, as does a host name.
bool isIpv4(const std::string& text) {
  const auto address = ipAddress(text);
  return address && address->protocol() == QAbstractSocket::IPv4Protocol;
}

// Ports 7890 and 7891 give "[7890, 7891]"; an empty list gives "[]".
std::string stagePortList(const std::vector<int>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
  return text + "]";
}

// Measured on the monotonic clock, so a change of the system time does not distort it. The cast
// truncates: 1999 microseconds count as 1 ms.
std::int64_t elapsedMs(Clock& clock, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - since).count();
}

// The values are copied out in one go, so that a setting changed while a connect is waiting does
// not mix with those it has already used.
ConnectSettingsSnapshot storedConnectSettings() {
  SettingsService& settings = SettingsService::instance();
  ConnectSettingsSnapshot snapshot;
  snapshot.socksPort = settings.localSocksPort();
  snapshot.httpPort = settings.localHttpPort();
  snapshot.socksEnabled = settings.enableSocksProxy();
  snapshot.lanProxyEnabled = settings.lanProxyEnabled();
  snapshot.allowIntranetDns = settings.allowIntranetDns();
  snapshot.udpFailLoud = settings.udpFailLoud();
  return snapshot;
}

// An absent error becomes JSON null rather than an empty string, so classifyCoreFailure can tell
// the two apart.
json lastErrorJson(const std::optional<std::string>& error) { return error ? json(*error) : json(nullptr); }

// Whether a required local port takes a TCP connection; run on a worker.

}  // namespace

ConnectStageParts& MirdCore::stageParts() {
  // Created on first use, so callers need no null check. They keep the reference across awaits, so
  // connectStages must not be replaced while a connect is running.
  if (!hooks_.connectStages) hooks_.connectStages = std::make_shared<ConnectStageParts>();
  return *hooks_.connectStages;
}

ConnectSettingsSnapshot MirdCore::connectSettings() {
  ConnectStageParts& parts = stageParts();
  return parts.settings ? parts.settings() : storedConnectSettings();
}

// --- waits for the old session ---

QCoro::Task<bool> MirdCore::awaitPreviousStop(bool disconnected, std::chrono::milliseconds budget) {
  // A disconnect that reported success needs no wait. Otherwise the budget applies to each of the
  // two waits in turn, so a budget of 5 s can take about 10 s in all.
  if (disconnected) co_return true;
  // Awaited results go to named locals: this compiler mishandles a task temporary in a condition.
  const bool stopped = co_await waitForStop(budget);
  if (stopped) co_return true;
  const bool cleaned = co_await awaitRetainedCleanup(budget);
  co_return cleaned;
}

QCoro::Task<bool> MirdCore::awaitRetainedCleanup(std::chrono::milliseconds budget) {
  // With nothing pending there is nothing to wait for, and the answer is true without starting a
  // cleanup.
  if (!cleanup.cleanupPending) co_return true;
  try {
    QCoro::Task<CoreTeardownResult> running = runFailClosedCleanup();
    const CoreTeardownResult result = co_await withTimeout(std::move(running), budget, *clock_);
    // A confirmed result is not enough by itself: the pending flag must have been dropped as well,
    // or the old session still counts as not stopped.
    co_return result.confirmed() && !cleanup.cleanupPending;
  } catch (...) {
    // A timeout and a failed cleanup look the same to the caller, which then refuses the restart.
    co_return false;
  }
}

QCoro::Task<bool> MirdCore::supportsTunRuleMode(bool force) {
  if (!core_->loaded()) {
    try {
      const bool loaded = co_await ensureInitialized();
      if (!loaded) co_return false;
    } catch (...) {
      // A load failure is answered as "not supported" instead of ending the connect here.
      // connectStagesBody loads the core again and reports the reason if that fails too.
      co_return false;
    }
  }
  const auto document = refreshCapabilities(false, !force);
  if (!document) co_return false;
  co_return parseRoutingCapability(*document).tunRuleRoutingSupported;
}

// --- the connect ---

QCoro::Task<bool> MirdCore::runConnectStages(ConnectRequest request, std::optional<TunnelMode> tunnelMode) {
  ConnectStageParts& parts = stageParts();
  session.effectiveNode.reset();
  const TunnelMode storedMode = hooks_.storedTunnelMode ? hooks_.storedTunnelMode() : TunnelMode::systemProxy;
  const TunnelMode mode = tunnelMode.value_or(storedMode);

  // A platform without TUN refuses before anything is touched: no teardown, no start, no fallback.
  const bool tunAvailable = parts.tunAvailable ? parts.tunAvailable()
                                               : TunPreflight::platform().status(TunnelMode::tun) !=
                                                     WindowsTunPreflightStatus::unavailable;
  if (mode == TunnelMode::tun && !tunAvailable) {
    session.lastErrorMessage = TunPreflight::kUnavailableText;
    log("[MirdCore] connect(): TUN mode is unavailable on this platform; nothing started");
    co_return false;
  }

  const bool prepared = co_await prepareConnect();
  if (!prepared) co_return false;

  session.lastErrorMessage.reset();
  session.systemProxyDegraded = false;
  session.systemProxyDegradedReason.reset();
  // Read before session.routeMode is overwritten below; the in-place switches are tried only if
  // the route stays the same.
  const RouteMode previousRoute = session.routeMode;
  RouteMode route = request.routeMode;
  const bool tunRule = co_await supportsTunRuleMode(true);
  // The downgrade comes before the comparison with previousRoute. With a session running in global
  // mode, a request for rule mode that the core cannot do under TUN becomes global, counts as
  // unchanged and may still be switched in place.
  if (mode == TunnelMode::tun && route == RouteMode::rule && !tunRule) {
    route = RouteMode::global;
    log("[MirdCore] TUN rule mode requested but unsupported by the loaded kernel; falling back to global mode");
  }
  session.routeMode = route;

  if (session.isRunning) {
    // Recovering connects and route changes skip the in-place attempts and go straight to the
    // teardown.
    if (!request.recovering && route == previousRoute) {
      const std::optional<NodeSwitchOutcome> laneOutcome =
          co_await tryLaneSplitSwitch(request.node, request.epoch, request.connectionSessionId, mode);
      // An empty answer means this kind of switch did not apply and the next one may be tried. A
      // value ends the connect, even when its targetConnected is false.
      if (laneOutcome) {
        session.lastConnectOutcome = *laneOutcome;
        co_return laneOutcome->targetConnected;
      }
      // An unknown lane state or an active split rules out both remaining switches, and the
      // session is restarted instead.
      if (!lanes.laneSwapStateUnknown && !lanes.laneState.splitActive) {
        const std::optional<NodeSwitchOutcome> egressOutcome = co_await tryTransactionalSwitch(
            request.node, request.inPlace, request.connectionSessionId, request.coreSessionId, mode);
        if (egressOutcome) {
          session.lastConnectOutcome = *egressOutcome;
          co_return egressOutcome->targetConnected;
        }
        bool swapped = false;
        if (mode == TunnelMode::tun) swapped = co_await tryFastTunSwap(request.node, request.epoch, request.connectionSessionId);
        if (swapped) {
          session.lastConnectOutcome = NodeSwitchOutcome::plain(true);
          co_return true;
        }
      }
    }
    log("[MirdCore] connect() requested while core is already running; disconnecting current session first "
        "(in-place swap not applicable)");
    const std::chrono::milliseconds budget = mode == TunnelMode::tun ? std::chrono::milliseconds(kTunCleanupJoinBudget)
                                                                     : std::chrono::milliseconds(kCleanupJoinBudget);
    const bool disconnected = co_await disconnect("connect");
    // A false from disconnect is not final yet: the stop may still complete, or the retained
    // cleanup may confirm it, within the budget.
    const bool previousStopped = co_await awaitPreviousStop(disconnected, budget);
    if (!previousStopped) {
      // session.routeMode keeps the new route on this exit; previousRoute is not put back, which
      // is what the message promises.
      session.lastErrorMessage = kModeSwitchStillStopping;
      log("[MirdCore] Mode-switch restart aborted after teardown was already dispatched: previous session did not stop "
          "cleanly. Keeping requested routeMode=" +
          std::string(enumName(route)) + " (previous=" + std::string(enumName(previousRoute)) +
          "); the tunnel stays down until cleanup settles.");
      co_return false;
    }
  }

  // Taken after the old session's teardown, so the total logged on success does not include that
  // wait.
  const auto started = clock_->monotonicNow();
  std::exception_ptr error;
  try {
    co_return co_await connectStagesBody(request, mode, route, started);
  } catch (...) {
    // C++ does not allow co_await inside a handler, so the error is carried out and handled after
    // the block.
    error = std::current_exception();
  }
  co_return co_await failConnectWithError(error);
}

// A false returned from here is not followed by failConnectWithError; only an exception is. An
// exit added after the core start therefore has to stop the core, call resetAfterFailedStart and
// leave its own text in lastErrorMessage.
QCoro::Task<bool> MirdCore::connectStagesBody(const ConnectRequest& request, TunnelMode mode, RouteMode route,
                                              std::chrono::steady_clock::time_point started) {
  ConnectStageParts& parts = stageParts();
  auto mark = [&parts](const char* stage) {
    if (parts.markStage) parts.markStage(stage);
  };
  const ServerNode& node = request.node;

  // Core load.
  mark("core_load");
  const bool loaded = co_await ensureInitialized();
  if (!loaded) {
    // The initializer may have no text of its own, in which case a general sentence is shown.
    const std::string reason = initializer_.lastFailureText();
    session.lastErrorMessage = reason.empty() ? std::string("The tunnel core could not be loaded.") : reason;
    co_return false;
  }
  // Asked a second time because the core load, and possibly a teardown, has been awaited since
  // runConnectStages asked.
  const bool prepared = co_await prepareConnect();
  if (!prepared) co_return false;
  if (coreEngineRunning()) {
    log("[MirdCore] connect(): kernel still reports running while client is idle (_isRunning=" +
        stageBoolText(session.isRunning) + "); scheduling the same ordered fail-closed cleanup before port pre-check");
    // Marked pending before the task is spawned, so the cleanup is already on record when this
    // connect returns without waiting for it.
    setCleanupPending(true);
    // The lambda captures nothing and gets the core as a parameter. A detached coroutine can
    // outlive its lambda object, and captures would go with it, while parameters live in the
    // coroutine frame. The core itself must still outlive the task.
    auto cleanupTask = [](MirdCore& core) -> QCoro::Task<void> { co_await core.runFailClosedCleanup(); };
    spawnDetached(cleanupTask(*this), "connect: engine running while idle");
    session.lastErrorMessage = kEngineRunningWhileIdle;
    co_return false;
  }

  const TunnelMode storedMode = hooks_.storedTunnelMode ? hooks_.storedTunnelMode() : TunnelMode::systemProxy;
  log("[MirdCore] connect() start: node=" + node.name() + " " + dialLine(node) + ", routeMode=" +
      std::string(enumName(route)) + ", requestedTunnelMode=" + std::string(tunnelModeWord(storedMode)) +
      ", resolvedTunnelMode=" + std::string(tunnelModeWord(mode)));
  if (parts.initKelvoraSubscription) parts.initKelvoraSubscription();

  // Local ports.
  const ConnectSettingsSnapshot settings = connectSettings();
  bool lanSharing = false;
  if (settings.lanProxyEnabled) {
    QCoro::Task<std::optional<LanProxyCreds>> reading =
        parts.lanProxyCreds ? parts.lanProxyCreds() : LanProxyCreds::read();
    const std::optional<LanProxyCreds> creds = co_await std::move(reading);
    // LAN sharing needs both a user name and a password. With either one empty the connect goes on
    // as if sharing were off, even though the setting is on.
    lanSharing = creds && !creds->user.empty() && !creds->pass.empty();
  }
  // The HTTP port is needed in each mode, the SOCKS port only when SOCKS is enabled.
  std::vector<int> ports{settings.httpPort};
  if (settings.socksEnabled) ports.push_back(settings.socksPort);
  const std::optional<int> udpPort =
      settings.socksEnabled && !lanSharing ? std::optional<int>(settings.socksPort) : std::nullopt;
  const auto locked =
      co_await preflightLocalPorts(ports, mode != TunnelMode::proxyOnly && !lanSharing, lanSharing, udpPort);
  if (!locked) {
    // A text already left by the port check is more specific and is kept.
    if (!session.lastErrorMessage) session.lastErrorMessage = "Local proxy ports are not available.";
    co_return false;
  }
  // The map holds the port to use for a requested one, and a port without an entry stays as it is.
  // With 7890 mapped to 7892, replaced(7890) gives 7892 and replaced(7891) gives 7891.
  auto replaced = [&locked](int port) {
    const auto it = locked->find(port);
    return it == locked->end() ? port : it->second;
  };
  // From here on the session's ports are the ones to use. The stored settings may name a port that
  // was replaced.
  session.socksPort = replaced(settings.socksPort);
  session.httpPort = replaced(settings.httpPort);
  session.socksEnabled = settings.socksEnabled;
  log("[MirdCore] Local proxy ports locked - SOCKS: " + std::to_string(session.socksPort) +
      ", HTTP: " + std::to_string(session.httpPort));

  // Rules.
  std::shared_ptr<const RoutingRuleLists> rules;
  if (hooks_.loadRoutingRules) {
    QCoro::Task<RoutingRulesPack> loading = hooks_.loadRoutingRules();
    rules = co_await std::move(loading);
  }
  // Without a loader hook the list passed in is null, so this step has to accept null.
  rules = withDefaultGroupToggles(std::move(rules), parts);

  // TUN preparation: the node pre-resolution and the control-plane bypass run side by side.
  const bool tun = mode == TunnelMode::tun;
  // Read before the bypass list is gathered, so the fingerprint cannot describe a newer state than
  // the list that travels with it.
  const std::string fingerprint = tun && parts.controlPlaneFingerprint ? parts.controlPlaneFingerprint() : std::string();
  const auto tunPrepStarted = clock_->monotonicNow();
  // A QCoro task starts running when it is created, so both lookups are under way before the first
  // co_await. Lookups of 300 ms and 500 ms take about 500 ms together, not 800 ms. Awaiting the
  // first before creating the second would lose that.
  std::optional<QCoro::Task<ServerNode>> resolving;
  if (parts.preResolveTunNode) resolving.emplace(parts.preResolveTunNode(node, mode));
  std::optional<QCoro::Task<std::vector<std::string>>> bypassing;
  if (tun && parts.initialControlPlaneBypass) bypassing.emplace(parts.initialControlPlaneBypass());
  ServerNode resolved = node;
  if (resolving) resolved = co_await std::move(*resolving);
  std::vector<std::string> controlPlaneBypass;
  if (bypassing) controlPlaneBypass = co_await std::move(*bypassing);
  if (tun) {
    log("[MirdCore.bench] tun_prepare duration_ms=" + std::to_string(elapsedMs(*clock_, tunPrepStarted)) +
        " bypass_ips=" + std::to_string(controlPlaneBypass.size()));
  }

  // Lane split.
  lanes.laneState = LaneState();
  const std::optional<json> capabilities = refreshCapabilities(false, true);
  const bool chainHostOwned = parts.chainExitIsHostOwned && parts.chainExitIsHostOwned();
  std::optional<LaneSplitPlan> plan;
  std::optional<ServerNode> dedicatedNode;
  if (parts.planLaneSplit) {
    LaneSplitDecision decision = parts.planLaneSplit(resolved, mode, capabilities, chainHostOwned);
    // A decision counts only with both halves. A plan without a dedicated node, or the reverse, is
    // dropped and the connect runs without a split.
    if (decision.plan && decision.dedicatedNode) {
      plan = std::move(decision.plan);
      dedicatedNode = std::move(decision.dedicatedNode);
    }
  }
  // The main outbound goes through the dedicated lane; the plan's node carries the download rules.
  const ServerNode effective = dedicatedNode.value_or(resolved);
  session.effectiveNode = effective;

  if (tun) {
    // This check mainly chooses the better message, since the next one is stricter. If both
    // servers are host names, the text speaks of DNS. If the effective server is an IPv6 literal,
    // this test passes and the IPv4 test refuses. TUN goes on only with an IPv4 literal as the
    // effective server.
    if (!ipAddress(node.server()) && !ipAddress(effective.server())) {
      session.lastErrorMessage = "Cannot start TUN: failed to resolve node " + quoted(node.name()) +
                                 " to an IP address. Try another node or check DNS.";
      log("[MirdCore] Desktop TUN refused unresolved proxy node " + quoted(node.name()) +
          "; avoiding kernel startup DNS stall");
      co_return false;
    }
    if (!isIpv4(effective.server())) {
      session.lastErrorMessage =
          "Cannot start Windows TUN: node " + quoted(node.name()) + " has no IPv4 address for a bypass route.";
      co_return false;
    }
  }

  // Configuration.
  mark("core_config");
  LaneArtefacts artefacts;
  // Without a plan the artefacts stay empty, and the configuration is built from those empty
  // values.
  if (plan && parts.prepareLaneArtefacts) artefacts = co_await parts.prepareLaneArtefacts(*plan);
  const CoreConfigBuild build = co_await buildCoreConfig(effective, capabilities, request.connectionSessionId,
                                                         artefacts.ipSet, artefacts.ruleSet, plan, rules);
  std::string nodeLine = "[MirdCore] Node: " + dialLine(node);
  if (endpoint(effective) != endpoint(node)) nodeLine += " -> " + endpoint(effective) + " for desktop TUN";
  log(nodeLine);

  co_await syncCoreFileLogging(parts.debugLogSessionActive ? parts.debugLogSessionActive() : DebugLogSession::active(), false);
  // The slot is looked up first because a loaded core may not export this function. It is called
  // before the start, and a refusal is logged without ending the connect.
  if (core_->hasSlot("dravi_set_udp_fail_loud")) {
    const std::int64_t code = core_->setUdpFailLoud(settings.udpFailLoud);
    if (code != 0) {
      log("[MirdCore] setUdpFailLoud(" + stageBoolText(settings.udpFailLoud) + ") returned " + std::to_string(code) +
          " — engine may already be running; continuing with previous kernel policy");
    }
  }

  // Core start.
  mark("core_start");
  const auto startBegan = clock_->monotonicNow();
  // Stays empty on a timeout, which keeps that case apart from each code the core can return, zero
  // included. Other exceptions pass through to runConnectStages.
  std::optional<std::int64_t> code;
  try {
    QCoro::Task<std::int64_t> starting = startCoreWithConfig(build.configuration);
    code = co_await withTimeout(std::move(starting), kCoreStartBudget, *clock_);
  } catch (const TimeoutException&) {
    // handled below: no await inside a handler
  }
  if (!code) {
    log("[MirdCore] dravi_begin timed out after 30s — core may be stuck in REALITY handshake retry against "
        "unreachable node");
    // The timeout has no return code to classify, so it gets its own failure record and a fixed
    // text.
    co_await recordCoreFailure("core_start_timeout", "Mird core start() hung past 30s for " + dialLine(node) +
                                                         " (likely server-side REALITY rejection or network blackhole)");
    co_await stop();
    co_await resetAfterFailedStart();
    session.lastErrorMessage = kCoreStartTimedOut;
    co_return false;
  }
  log("[MirdCore.bench] dravi_begin duration_ms=" + std::to_string(elapsedMs(*clock_, startBegan)) +
      " result=" + std::to_string(*code) + " protocol=" + node.protocol());

  std::optional<json> status = runtimeStatus();
  if (*code != 0) {
    // Status and core error are read before stop(), while they still describe the failed start.
    const std::optional<std::string> coreError = lastCoreError();
    const std::optional<std::string> bucket = briselErrorBucket(coreError);
    std::string line = "[MirdCore] Mird core start() returned " + std::to_string(*code);
    if (coreError) line += " | core_error=" + *coreError;
    if (bucket) line += " | bucket=" + *bucket;
    log(line);
    // A start that returned an error may still have left the engine running, so it is asked rather
    // than assumed.
    if (coreEngineRunning()) co_await stop();
    co_await resetAfterFailedStart();
    std::string message = "Mird core start() returned " + std::to_string(*code) + " for " + dialLine(node);
    if (coreError) message += " | core_error=" + *coreError;
    co_await recordCoreFailure("core_start_failed", message);
    LastConnectFailure& failures = connectFailures_ ? *connectFailures_ : LastConnectFailure::instance();
    session.lastErrorMessage = classifyCoreFailure(lastErrorJson(coreError),
                                                   "Mird core start failed (code: " + std::to_string(*code) + ")",
                                                   status, failures);
    co_return false;
  }

  // Policy bundles.
  auto tellIdentity = [&](const char* failureLine) {
    if (!parts.updateBundleIdentity) return;
    try {
      parts.updateBundleIdentity(node);
    } catch (...) {
      log(failureLine + errorText(std::current_exception()));
    }
  };
  tellIdentity("[MirdCore] bundle identity recovery failed: ");
  PolicyBundleRecovery bundle;
  if (parts.recoverPolicyBundle) {
    bool answered = false;
    try {
      QCoro::Task<PolicyBundleRecovery> recovering = parts.recoverPolicyBundle();
      bundle = co_await withTimeout(std::move(recovering), kBundleRecoveryBudget, *clock_);
      answered = true;
    } catch (...) {
      log("[MirdCore] bundle recovery timed out or failed: " + errorText(std::current_exception()));
    }
    // Without an answer the runtime's held switch decides, never this record's own default.
    if (!answered) {
      // No answer while the runtime holds the switch gives killSwitchEngaged true and restored
      // false, so the connect ends below. No answer with the switch released gives restored true,
      // and the connect goes on.
      bundle.killSwitchEngaged = parts.bundleKillSwitchHeld && parts.bundleKillSwitchHeld();
      bundle.restored = !bundle.killSwitchEngaged;
    }
  }
  if (!bundle.restored || bundle.killSwitchEngaged) {
    // connectWithPolicy reads this flag after the failure to decide whether the attempt is
    // recorded against the entry.
    session.killSwitchEngagedAtConnect = bundle.killSwitchEngaged;
    co_await stop();
    co_await resetAfterFailedStart();
    // An engaged switch is a deliberate refusal and is not recorded as a core failure; a runtime
    // that could not be restored is.
    if (bundle.killSwitchEngaged) {
      session.lastErrorMessage = bundle.pausedMessage ? "已被远程停用：" + *bundle.pausedMessage : std::string("已被远程停用");
    } else {
      session.lastErrorMessage = kBundleNotRestored;
      co_await recordCoreFailure("bundle_recovery_failed", kBundleNotRestored);
    }
    co_return false;
  }

  // Listeners.
  session.activeListeners = parts.readInboundListeners ? parts.readInboundListeners() : std::vector<InboundListener>{};
  if (session.activeListeners.empty()) {
    log("[MirdCore] No inbound_family block from kernel (pre-v2.17.18 or empty active_listeners) - falling back to "
        "hardcoded [SOCKS=" +
        std::to_string(session.socksPort) + ", HTTP=" + std::to_string(session.httpPort) + "] for health check");
  } else {
    std::string joined;
    for (const InboundListener& listener : session.activeListeners) {
      if (!joined.empty()) joined += ", ";
      joined += listener.tag + "@" + listener.addr + ":" + std::to_string(listener.port) + "(" + listener.protocol + ")";
    }
    log("[MirdCore] Discovered " + std::to_string(session.activeListeners.size()) +
        " active inbound listener(s): " + joined);
  }
  // These are the locked ports, not the stored ones. If HTTP 7890 was replaced by 7892, it is 7892
  // that must answer.
  std::vector<int> required{session.httpPort};
  if (settings.socksEnabled) required.push_back(session.socksPort);
  const std::vector<int> candidates = candidateListenerPorts();

  // The TUN start runs alongside the health check. Whichever way the check ends, this task has to
  // be awaited: before the teardown on failure, or in the tunnel stage on success.
  std::optional<SharedTask<bool>> tunStart;
  if (tun) {
    // Set ahead of the start, so the session already names TUN while it is being brought up. The
    // other modes are recorded after the health check.
    session.activeMode = TunnelMode::tun;
    mark("tun_prepare");
    NativeTunStartRequest tunRequest{effective, request.epoch, {}, controlPlaneBypass, fingerprint};
    // With a split, the effective node is the dedicated one and the plan's node is a second
    // server. Its address must bypass the TUN as well, or the core's own connection to it would be
    // routed back into the tunnel.
    if (plan) tunRequest.bypassHosts.push_back(plan->node.server());
    tunStart.emplace(parts.startNativeTun ? parts.startNativeTun(std::move(tunRequest))
                                          : startNativeTunFor(std::move(tunRequest)));
  }

  mark("core_ready");
  QCoro::Task<bool> checking =
      parts.healthCheckPorts ? parts.healthCheckPorts(candidates, required) : healthCheckPorts(candidates, required);
  const bool healthy = co_await std::move(checking);
  if (!healthy) {
    // The TUN start has to finish before the teardown. Otherwise it could go on setting up
    // networking that the teardown has just removed.
    if (tunStart) {
      try {
        co_await tunStart->get();
      } catch (...) {
        // its outcome no longer matters: the session is being dropped
      }
    }
    // Read again because the earlier status is from just after the start, and read before stop()
    // so that it shows the state in which the check failed.
    status = runtimeStatus();
    const std::optional<std::string> coreError = lastCoreError();
    log("[MirdCore] Health check failed, stopping core");
    std::exception_ptr teardownError;
    try {
      co_await teardownDesktopNetworking();
    } catch (...) {
      // A failed network teardown is only logged, because the core must still be stopped after it.
      teardownError = std::current_exception();
    }
    if (teardownError) log("[MirdCore] Health-check desktop teardown failed: " + errorText(teardownError) + "\n");
    co_await stop();
    co_await resetAfterFailedStart();
    co_await recordCoreFailure("health_check_failed", "Core health check failed on required ports " + stagePortList(required) +
                                                          " (optional candidates " + stagePortList(candidates) +
                                                          ") after 10s. Protocol: " + node.protocol() +
                                                          ", Address: " + endpoint(node));
    LastConnectFailure& failures = connectFailures_ ? *connectFailures_ : LastConnectFailure::instance();
    session.lastErrorMessage =
        classifyCoreFailure(lastErrorJson(coreError), "Core health check failed or startup timed out", status, failures);
    co_return false;
  }

  // The session record.
  session.activeNode = tun ? effective : node;
  session.effectiveNode = effective;
  session.connectionSessionId = request.connectionSessionId;
  session.activeOutbound = "p0";
  tellIdentity("[MirdCore] updateClientIdentity failed (non-fatal): ");
  // A recovering connect keeps the attempt count, so the count is not lost each time a recovery
  // gets this far.
  if (!request.recovering) {
    recovery.recoveryAttempts = 0;
    setRecovering(false);
  }
  clearFailClosed("tunnel restored");
  // The counters are cleared before the monitors start. A total left from the previous session
  // would make the first traffic difference meaningless.
  session.lastUploadTotal = 0;
  session.lastDownloadTotal = 0;
  session.lastTrafficSampleAt.reset();
  startSessionMonitors();
  session.activeMode = mode;

  // The tunnel mode.
  if (tun) {
    log("[MirdCore] connect() using desktop native TUN path");
    bool ready = false;
    try {
      // Joins the start launched before the health check. An exception and a plain false are
      // treated alike from here on.
      ready = co_await tunStart->get();
    } catch (...) {
      log("[MirdCore] Native TUN start failed: " + errorText(std::current_exception()));
    }
    if (!ready) {
      // The monitors were started above, before the TUN result was known, so they have to be
      // stopped before the cleanup.
      resetStatusMonitors();
      hook(hooks_.stopSessionMonitors);
      if (!session.lastErrorMessage) session.lastErrorMessage = kTunStartFailed;
      // Copied now because the cleanup may overwrite lastErrorMessage.
      const std::string tunText = *session.lastErrorMessage;
      QCoro::Task<std::optional<bool>> cleaning = runBoundedFailureCleanup();
      const std::optional<bool> cleaned = co_await std::move(cleaning);
      const bool timedOut = !cleaned;
      const bool confirmed = cleaned.value_or(false);
      if (timedOut) {
        log("[MirdCore] Failed TUN startup cleanup is still running; retaining the operation and blocking reconnect");
      } else if (!confirmed) {
        log("[MirdCore] Failed TUN startup cleanup was not confirmed; retaining fail-closed state");
      }
      // Only a confirmed cleanup permits the fallback. After a timeout or an unconfirmed result,
      // parts of the failed tunnel may still be in place, and a second start would run into them.
      if (!confirmed) {
        // The cleanup may have replaced the text with its own; the TUN start's reason is the one to show.
        session.lastErrorMessage = tunText;
        co_return false;
      }
      log("[MirdCore] TUN startup failed but cleanup was confirmed; falling back to system proxy for this connection");
      // The fallback goes through the complete connect again, with the mode fixed to system proxy.
      // That call cannot reach this branch, so the recursion is one level deep. inPlace is cleared
      // because no running session is left to switch.
      ConnectRequest fallback = request;
      fallback.inPlace = false;
      const bool connected = co_await runConnectStages(std::move(fallback), TunnelMode::systemProxy);
      if (connected) {
        session.lastConnectOutcome = NodeSwitchOutcome::appliedWithNotice(
            "TUN could not start. Connected through System Proxy instead; apps that ignore the system proxy may need "
            "127.0.0.1:" +
            std::to_string(session.httpPort) + " configured manually.");
      }
      co_return connected;
    }
  } else if (mode == TunnelMode::proxyOnly) {
    log("[MirdCore] connect() using proxy-only path (local listeners up; no system proxy injection)");
  } else {
    log("[MirdCore] connect() using system proxy path");
    mark("system_proxy");
    std::exception_ptr proxyError;
    try {
      co_await setSystemRoute(true);
    } catch (...) {
      proxyError = std::current_exception();
    }
    // A failure to set the system proxy does not end the connect. The local listeners have passed
    // the health check, so apps can still be pointed at them by hand, and the degraded flag with
    // its reason tells the rest of the client.
    if (!proxyError) {
      session.systemProxyDegraded = false;
      session.systemProxyDegradedReason.reset();
    } else {
      const std::string text = errorText(proxyError);
      const std::string ports =
          "http_port=" + std::to_string(session.httpPort) + " socks_port=" + std::to_string(session.socksPort);
      log("[MirdCore] System proxy injection failed: " + text + ". Treating as degraded-success. " + ports);
      const std::string entry = "System proxy injection failed: " + text + " (degraded-success; " + ports + ")";
      if (parts.appendErrorJournal) {
        parts.appendErrorJournal("proxy-inject", entry);
      } else {
        log("[MirdCore] error journal proxy-inject: " + entry);
      }
      session.systemProxyDegraded = true;
      session.systemProxyDegradedReason = errorSummary(proxyError);
    }
  }

  // Success.
  if (parts.pointLatencyTest) parts.pointLatencyTest(session.httpPort);
  session.activeMode = mode;
  // This is the route in effect, which is global when rule mode was requested but not supported
  // under TUN.
  session.appliedRouteMode = route;
  session.chainExitActive = build.chainActive;
  session.chainExitBlocksUdp = build.chainUdpBlocked;
  session.configText = build.configuration;
  // A snapshot of the accepted routes is kept only for a split session. Without a split the old
  // one is cleared, so it cannot be mistaken for this session's.
  if (build.laneSplitPlan && parts.acceptedRouteSnapshot) {
    session.acceptedRouting = parts.acceptedRouteSnapshot(build.configuration);
  } else {
    session.acceptedRouting.reset();
  }
  // Must come before the new rule and address sets are stored further down, or it would release
  // those instead.
  releaseLaneArtifacts();  // the previous session's
  if (!build.laneSplitPlan) {
    resetLaneState();  // the previous session's split and pin
  } else if (hooks_.selectLanePoolEntry) {
    hooks_.selectLanePoolEntry(lanes.laneState, effective, node, std::nullopt, true, *build.laneSplitPlan);
  }
  // Set this late so that an attempt failing earlier is not seen as a running session, which the
  // next connect would try to switch in place.
  session.isRunning = true;
  lanes.laneMonitorUnavailable = false;
  // The lane health tick runs only on a durable pin; otherwise this stops a previous session's.
  startLaneHealthTick(true);
  session.connectedAt = clock_->now();
  recovery.unexpectedStopRecorded = false;  // the next unexpected stop of this session is reported again
  if (parts.laneRulesTick) parts.laneRulesTick();
  if (build.laneRuleSet) {
    // The set is stored before the hook is called, so a hook that reads it from lanes finds the
    // new one.
    lanes.laneRuleSet = build.laneRuleSet->toJson();
    hook(hooks_.reapplyLaneRuleSet);
  }
  if (build.laneIpSet) {
    const bool udp = build.laneSplitPlan && LaneSplitPlan::laneIpSetAllowsUdp(*build.laneSplitPlan);
    // The log gets the first 16 characters of the hash, enough to compare two sets without
    // printing it in full.
    log("[MirdCore] lane-ip declared sha16=" + build.laneIpSet->rawSha256.substr(0, 16) + " udp=" + stageBoolText(udp));
    lanes.laneIpSet = build.laneIpSet->toJson();
    hook(hooks_.reapplyLaneIpSet);
  }
  session.lastErrorMessage.reset();
  // The session already works at this point. An exception escaping from here would land in
  // failConnectWithError and tear it down, so the optional refreshes each have a handler of their
  // own.
  try {
    if (!refreshCapabilities(false, false)) log("[MirdCore] Post-start capability refresh unavailable");
  } catch (...) {
    log("[MirdCore] Post-start capability refresh failed: " + errorText(std::current_exception()));
  }
  // Told last among the state changes, so whoever reacts to it finds ports, nodes, route and
  // configuration filled in.
  runningNotifier.set(true);
  if (parts.startSystemProxyWatchdog) parts.startSystemProxyWatchdog();
  if (parts.startLivenessProbes) parts.startLivenessProbes();
  startKelvoraQualityReport();
  if (tun) {
    startTunMemoryWatchdog(effective);
  } else {
    // Ends a watchdog that a previous TUN session may have left running.
    stopTunMemoryWatchdog();
  }
  // Detached, so the connect neither waits for it nor fails with it.
  if (parts.startTrafficRate) spawnDetached(parts.startTrafficRate(), "traffic rate start");
  try {
    if (parts.refreshOutboundFamily) parts.refreshOutboundFamily();
  } catch (...) {
    log("[MirdCore] outbound_family refresh failed: " + errorText(std::current_exception()) + " (non-fatal)");
  }
  try {
    if (parts.refreshGeoCapability) parts.refreshGeoCapability();
  } catch (...) {
    log("[MirdCore] geo capability diff refresh failed: " + errorText(std::current_exception()) + " (non-fatal)");
  }
  log("[MirdCore] Connected successfully via Mird FFI (total " + std::to_string(elapsedMs(*clock_, started)) + "ms)");
  co_return true;
}

QCoro::Task<bool> MirdCore::failConnectWithError(std::exception_ptr error) {
  const std::string text = errorText(error);
  log("[MirdCore] Connect error: " + text);
  resetStatusMonitors();
  hook(hooks_.stopSessionMonitors);
  resetRelayProbe();
  std::optional<json> status;
  std::optional<std::string> coreError;
  // Status and core error are fetched before the cleanup stops the core, and only from a loaded
  // core. Otherwise both stay empty and the text is classified without them.
  if (core_->loaded()) {
    status = runtimeStatus();
    coreError = lastCoreError();
  }
  QCoro::Task<std::optional<bool>> cleaning = runBoundedFailureCleanup();
  const std::optional<bool> cleaned = co_await std::move(cleaning);
  const bool timedOut = !cleaned;
  const bool confirmed = cleaned.value_or(false);
  if (timedOut) {
    log("[MirdCore] Connect-failure cleanup is still running; retaining the operation and blocking reconnect");
  } else if (!confirmed) {
    log("[MirdCore] Connect-failure cleanup was not confirmed; retaining fail-closed state");
  }
  stopTunMemoryWatchdog();
  // While a cleanup is still pending, the node, lane and routing records stay, because they
  // describe what is being taken down. The traffic counters and the proxy flags below are cleared
  // in either case.
  if (!cleanup.cleanupPending) {
    resetLaneState();
    releaseLaneArtifacts();
    session.activeNode.reset();
    session.effectiveNode.reset();
    session.connectionSessionId.reset();
    session.acceptedRouting.reset();
    lanes.laneSwapStateUnknown = false;
    session.activeOutbound = "p0";
  }
  session.lastUploadTotal = 0;
  session.lastDownloadTotal = 0;
  session.lastTrafficSampleAt.reset();
  session.systemProxyDegraded = false;
  session.systemProxyDegradedReason.reset();

  try {
    // Rethrown to sort it by type. This comes after the cleanup, so the connect's own reason
    // replaces any text the cleanup has left.
    std::rethrow_exception(error);
  } catch (const RoutingRegexCapabilityException& e) {
    session.lastErrorMessage = std::string(e.what());
  } catch (const ChainProxyError& e) {
    // A code of "E1" and a message of "no exit" are shown as "E1: no exit". Both named types keep
    // their own wording and skip the general classification.
    session.lastErrorMessage = e.code() + ": " + e.message();
  } catch (...) {
    LastConnectFailure& failures = connectFailures_ ? *connectFailures_ : LastConnectFailure::instance();
    session.lastErrorMessage = classifyCoreFailure(lastErrorJson(coreError), "Connection failed: " + text, status, failures);
  }
  co_return false;
}

// Callers run this after any stop(), so lines the core writes while stopping are part of the
// backlog too.
QCoro::Task<void> MirdCore::resetAfterFailedStart() {
  // The session's pending timers end; the core's log backlog goes to the app log while a debug-log
  // session is active (the bridge decides), so the failed start's own lines are kept.
  resetStatusMonitors();
  co_await bridgeCoreLogBacklog();
}

// The result has three states: true for a confirmed cleanup, false for one that ended unconfirmed,
// and nullopt when the wait ran out. In the last case the cleanup may still be running, so a
// caller must not treat it as finished.
QCoro::Task<std::optional<bool>> MirdCore::runBoundedFailureCleanup() {
  try {
    QCoro::Task<CoreTeardownResult> cleaning = runFailClosedCleanup();
    const CoreTeardownResult result = co_await withTimeout(std::move(cleaning), kFailureCleanupWait, *clock_);
    co_return result.confirmed();
  } catch (const TimeoutException&) {
    co_return std::nullopt;
  }  // any other error of the cleanup escapes to the caller
}

// Stands in when parts.startNativeTun is unset. It splits the request into the separate arguments
// of startNativeTun, with the bypass list and its fingerprint kept together in one record.
QCoro::Task<bool> MirdCore::startNativeTunFor(NativeTunStartRequest request) {
  PreResolvedControlPlane controlPlane{std::move(request.controlPlaneBypass), std::move(request.controlPlaneFingerprint),
                                       std::chrono::steady_clock::now()};
  co_return co_await startNativeTun(std::move(request.node), request.epoch, std::move(request.bypassHosts),
                                    std::move(controlPlane));
}

// Fills only the slots that are still empty, so a callback set earlier wins and a second call
// changes nothing. Several of the lambdas hold this, so the parts must not be used after the core
// is gone. Slots not handled here keep the behaviour connectStagesBody has for an unset part.
void MirdCore::useOwnConnectSteps() {
  ConnectStageParts& parts = stageParts();
  if (!parts.preResolveTunNode) {
    parts.preResolveTunNode = [this](ServerNode node, TunnelMode mode) { return preResolveTunNode(std::move(node), mode); };
  }
  if (!parts.initialControlPlaneBypass) parts.initialControlPlaneBypass = [this] { return initialControlPlaneBypass(); };
  if (!parts.controlPlaneFingerprint) {
    // A missing fingerprint becomes an empty string, the same value connectStagesBody uses outside
    // TUN mode.
    parts.controlPlaneFingerprint = [this] { return currentControlPlaneFingerprint().value_or(std::string()); };
  }
  if (!parts.chainExitStatus) {
    parts.chainExitStatus = [](OutboundChainCapability capability) {
      return UserSubscriptionService::instance().chainExitStatus(capability);
    };
  }
  if (!parts.chainExitIsHostOwned) parts.chainExitIsHostOwned = [] { return UserSubscriptionService::instance().chainExitIsHostOwned(); };
  if (!parts.subscriptionsLoaded) parts.subscriptionsLoaded = [] { return UserSubscriptionService::instance().loaded(); };
  if (!parts.markStage) parts.markStage = [](const std::string& stage) { ConnectStageTracker::instance().mark(stage); };
  // The latency and speed tests go through the session's HTTP listener, wherever it listens.
  if (!parts.pointLatencyTest) parts.pointLatencyTest = [](int httpPort) { LatencyTest::instance().httpPort = httpPort; };
  if (!parts.startTrafficRate) parts.startTrafficRate = [] { return HubrinTrafficRate::instance().start(); };
  if (!parts.acceptedRouteSnapshot) {
    parts.acceptedRouteSnapshot = [this](const std::string& configText) { return acceptedRouteSnapshot(configText); };
  }
}

}  // namespace kq
