// The connect's local side: the lifecycle guard that lets a new connect start only on a settled
// native session, the local port pre-check over the system's ports, the start-up sweep's end of
// engines a killed host left behind, and the listener port lists.
#include <algorithm>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/connection/port_conflict_probe.h"
#include "client/connection/port_preflight.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/log/diag_breadcrumbs.h"

namespace kq {

namespace {

// Holds the core by reference, so the core must outlive the detached cleanup.
QCoro::Task<void> cleanupUnawaited(MirdCore& core) { co_await core.runFailClosedCleanup(); }

}  // namespace

// A missing library and a query that throws both read as not running.
bool MirdCore::coreEngineRunning() const {
  if (!core_->loaded()) return false;
  try {
    return core_->isNativeRunning();
  } catch (...) {
    return false;
  }
}

std::optional<int> MirdCore::nativeLifecycleState() const {
  if (!ffiLoaded()) return std::nullopt;
  try {
    const auto state = core_->lifecycleState();
    if (!state) return std::nullopt;
    // Clamped before the narrowing cast: 4294967296 would otherwise shrink to 0 and pass for a
    // settled state, whereas now it becomes 4 and is refused.
    return static_cast<int>(std::clamp<std::int64_t>(*state, -1, 4));  // outside 0..3 stays invalid
  } catch (...) {
    return std::nullopt;
  }
}

// Settled states return at once. Anything unsettled makes sure a cleanup is under way, waits for
// it within a budget and then reads the state again.
QCoro::Task<bool> MirdCore::prepareConnect() {
  // Tells work in progress from a mere pending flag. A cleanup is started when no such work runs,
  // so two do not overlap.
  auto retainedWork = [this] { return cleanup.cleanupTask.running() || cleanup.stopTask.running(); };
  auto pending = [&] { return cleanup.cleanupPending || retainedWork(); };
  auto startCleanup = [this] { spawnDetached(cleanupUnawaited(*this), "connect: prior native cleanup"); };

  // The flag may be left over from an earlier attempt with nobody working on it; this restarts the
  // work.
  if (cleanup.cleanupPending && !retainedWork()) startCleanup();

  const auto state = coreLifecycleState();
  if (!state) {
    // Without a lifecycle state the session flag and the pending work decide. A running session
    // with nothing pending may go on; pending work falls through to the join.
    if (session.isRunning || pending()) {
      if (!pending()) co_return true;
    } else {
      bool engineRunning = false;
      try {
        engineRunning = ffiLoaded() && core_->isNativeRunning();
      } catch (...) {
        co_return true;
      }
      if (!engineRunning) co_return true;
      // The engine runs although no session claims it, so it is cleaned up before a new start.
      setCleanupPending(true);
      startCleanup();
    }
  } else {
    const std::int64_t code = *state;
    const bool running = session.isRunning;
    // A state outside 0 to 3 is refused at once: no cleanup is started for it and no wait follows.
    if (code < 0 || code > 3) {
      session.lastErrorMessage = kInvalidLifecycleState;
      log("[MirdCore] connect(): invalid lifecycle=" + std::to_string(code) + "; remaining fail-closed");
      co_return false;
    }
    if (!pending() && ((code == 0 && !running) || (code == 2 && running))) co_return true;
    // A mismatch, such as state 2 without a session, needs a cleanup. A matching pair gets this
    // far just because work is pending, so it has nothing new to start.
    if (!((code == 2 && running) || (code == 0 && !running))) {
      setCleanupPending(true);
      if (!retainedWork()) startCleanup();
    }
  }

  log("[MirdCore] connect(): previous native cleanup is still pending; joining the retained operation before starting a "
      "new Core");
  // Either the current or the stored mode being TUN selects the TUN budget for the wait.
  const bool tunMode = session.activeMode == TunnelMode::tun ||
                       (hooks_.storedTunnelMode && hooks_.storedTunnelMode() == TunnelMode::tun);
  const bool settled = co_await waitForStop(tunMode ? std::chrono::milliseconds(kTunCleanupJoinBudget)
                                                    : std::chrono::milliseconds(kCleanupJoinBudget));
  const auto again = coreLifecycleState();
  // Stricter than the first look: after the join state 0 is required, and 2 no longer passes. A
  // core that gives no state is judged by the wait and the pending work alone.
  if (settled && (!again || *again == 0) && !pending()) co_return true;
  session.lastErrorMessage = kPriorSessionShuttingDown;
  log("[MirdCore] connect(): fail-closed while prior cleanup is pending (lifecycle=" +
      (again ? std::to_string(*again) : std::string("legacy/unknown")) + ")");
  co_return false;
}

// An empty result refuses the connect; otherwise the map carries the port replacements.
QCoro::Task<std::optional<std::map<int, int>>> MirdCore::preflightLocalPorts(std::vector<int> ports, bool allowAutoPort,
                                                                             bool lanExposed, std::optional<int> udpPort) {
  PortPreflightRequest request;
  request.ports = std::move(ports);
  request.allowAutoPort = allowAutoPort;
  request.bindAllInterfaces = lanExposed;
  request.udpPort = udpPort;
  co_return co_await kq::preflightLocalPorts(*this, std::move(request), portEnvironment_);
}

QCoro::Task<void> MirdCore::endStaleEngines() {
  // Without the engine program nothing can run it.
  if (!portEnvironment_.enginePath || !portEnvironment_.enginePath()) co_return;
  const ConnectSettingsSnapshot settings = connectSettings();
  PortConflictProbeSetup setup;
  setup.environment = portEnvironment_;
  PortConflictProbe probe(std::move(setup));
  QCoro::Task<std::optional<PortPreflightResult>> ending = probe.endStaleEngines({settings.httpPort, settings.socksPort});
  const std::optional<PortPreflightResult> ended = co_await std::move(ending);
  // Nothing was ended, so there is nothing to log or to leave as a breadcrumb.
  if (!ended) co_return;
  log("[MirdCore] Start-up sweep: an engine left by an earlier run held the local proxy ports (" +
      portPreflightDetail(*ended) + ")");
  DiagBreadcrumbs::instance().addState("startup_sweep " + ended->action);
}

std::optional<int> MirdCore::findFreePort(int port, const std::set<int>& excluded, bool needsUdp,
                                          bool bindAllInterfaces) const {
  PortConflictProbeSetup setup;
  setup.bindAllInterfaces = bindAllInterfaces;  // LAN listeners must be free on every interface
  setup.environment = portEnvironment_;
  return PortConflictProbe(std::move(setup)).searchFreePort(port, excluded, needsUdp);
}

std::vector<int> MirdCore::requiredListenerPorts() const {
  std::vector<int> ports{session.httpPort};
  // Without the hook SOCKS counts as enabled, so its port is still required.
  const bool socks = hooks_.enableSocksProxySetting ? hooks_.enableSocksProxySetting() : true;
  if (socks) ports.push_back(session.socksPort);
  return ports;
}

// Collects the ports in first-seen order without repeats. The session's two ports are included
// even when no listener is active.
std::vector<int> MirdCore::candidateListenerPorts() const {
  std::vector<int> ports;
  auto add = [&ports](int port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  };
  for (const auto& listener : session.activeListeners) add(listener.port);
  add(session.socksPort);
  add(session.httpPort);
  return ports;
}

}  // namespace kq
