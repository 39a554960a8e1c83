// The connection manager's side of the system proxy watchdog: when it runs, what it observes and
// what a report does. The tick itself is SystemProxyWatchdog's.
#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/system_route/system_proxy_ops.h"
#include "client/system_route/system_proxy_watchdog.h"

namespace kq {

// Stopping comes before the mode check, so a call made in another mode ends a running watchdog and
// then returns. The object is created at the first start in system proxy mode and reused by later
// starts.
void MirdCore::startSystemProxyWatchdog() {
  if (systemProxyWatchdog_) systemProxyWatchdog_->stop();
  if (session.activeMode != TunnelMode::systemProxy) return;
  if (!systemProxyWatchdog_) {
    SystemProxyWatchdog::Setup setup;
    setup.clock = clock_;
    // The callbacks capture a bare `this`, so they may run only while this MirdCore is alive.
    setup.observe = [this] { return observeSystemProxy(); };
    setup.report = [this](SystemProxyObservation observation) { reportSystemProxyObservation(observation); };
    setup.shouldObserve = [this] { return isSystemProxyWatchdogActive(); };
    systemProxyWatchdog_ = std::make_shared<SystemProxyWatchdog>(std::move(setup));
  }
  systemProxyWatchdog_->start();
}

void MirdCore::stopSystemProxyWatchdog() {
  if (systemProxyWatchdog_) systemProxyWatchdog_->stop();
}

// Evaluated afresh through shouldObserve, so a closed gate skips observations without stopping the
// watchdog. One queued system route change, for example, makes pending() 1 and the result false.
bool MirdCore::isSystemProxyWatchdogActive() const {
  return session.isRunning && session.activeMode == TunnelMode::systemProxy && !lifecycleLockHeld() &&
         !recovery.crashRecoveryActive && cleanup.operationQueue.pending() == 0;
}

QCoro::Task<SystemProxyObservation> MirdCore::observeSystemProxy() {
  std::shared_ptr<SystemProxyOps> ops = systemProxyOps_;  // alive for the whole observation
  co_return co_await ops->observeSystemProxy();
}

void MirdCore::reportSystemProxyObservation(SystemProxyObservation observation) {
  const bool degraded = observation != SystemProxyObservation::healthy;
  const std::string name(enumName(observation));
  // The old flag must be compared before it is overwritten below. A change from mismatch to
  // unknown logs nothing, since both are degraded, yet still replaces the stored reason.
  if (degraded != session.systemProxyDegraded) {
    log("[MirdCore] system proxy observation=" + name + "; Core and existing connections retained");
  }
  session.systemProxyDegraded = degraded;
  if (degraded) {
    session.systemProxyDegradedReason = "system proxy observation=" + name;
  } else {
    session.systemProxyDegradedReason.reset();
  }
}

// Fills only the empty slots, so a stop hook or start part supplied at set-up keeps precedence.
void MirdCore::useOwnSystemProxyWatchdog() {
  if (!hooks_.stopSystemProxyWatchdog) hooks_.stopSystemProxyWatchdog = [this] { stopSystemProxyWatchdog(); };
  ConnectStageParts& parts = stageParts();
  if (!parts.startSystemProxyWatchdog) parts.startSystemProxyWatchdog = [this] { startSystemProxyWatchdog(); };
}

}  // namespace kq
