/*
 * Requests share one timer, so a new one replaces the one pending, and when it fires its reason
 * goes to the reconcile coroutine from the setup. captureFence notes the baseline pointer,
 * generation and epoch, and isBypassReconcileStale compares them with the present ones after a
 * wait. beginSession has to come first, because a fence without an epoch counts as stale. reset
 * ends the session and moves the generation on, so fences from before it no longer match.
 */
#include "client/connection/bypass_reconciler.h"

#include <algorithm>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/model/server_node.h"

namespace kq {

namespace {

using namespace std::chrono_literals;

std::string flag(bool value) { return value ? "true" : "false"; }

// What scheduling and the staleness fence ask: a reconciliation under the lifecycle lock is neither
// stale nor kept from retrying for holding it.
bool sessionRunning(const BypassReconcilerSetup& setup) { return setup.running ? setup.running() : setup.connected(); }

}  // namespace

// clock_ is declared before setup_, so the clock is read from the parameter before the parameter
// is moved.
BypassReconciler::BypassReconciler(BypassReconcilerSetup setup)
    : clock_(setup.clock ? *setup.clock : Clock::system()), setup_(std::move(setup)) {}

void BypassReconciler::beginSession(BypassSet baseline, BypassSet nodeAddresses, BypassSet controlPlaneEntries,
                                    std::optional<std::int64_t> epoch) {
  ++bypassGeneration_;
  // The caller's captured epoch wins: if the connection has moved on since, fences are stale from
  // the start instead of taking on the newer epoch.
  bypassEpoch_ = epoch ? *epoch : setup_.connectionEpoch();
  installBaseline(std::move(baseline), std::move(nodeAddresses), std::move(controlPlaneEntries));
}

void BypassReconciler::installBaseline(BypassSet baseline, BypassSet nodeAddresses, BypassSet controlPlaneEntries) {
  // A new pointer even for equal contents: the fence compares by identity, so an install makes
  // earlier fences stale although the generation stays.
  bypassList_ = std::make_shared<const BypassSet>(std::move(baseline));
  bypassNodeAddresses_ = std::move(nodeAddresses);
  bypassControlPlaneEntries_ = std::move(controlPlaneEntries);
}

void BypassReconciler::installSwitchedBaseline(BypassSet baseline) {
  bypassList_ = std::make_shared<const BypassSet>(std::move(baseline));
  ++bypassGeneration_;
}

std::chrono::seconds BypassReconciler::retryDelay(int attempts) {
  static constexpr std::chrono::seconds kDelays[] = {30s, 60s, 120s, 240s, 300s};
  // 0 attempts give 30 s, 3 give 240 s, and 4 or more stay at 300 s; the clamp keeps the index
  // inside the table.
  return kDelays[std::clamp(attempts, 0, 4)];
}

void BypassReconciler::reconcileBypass(const std::string& reason, bool retry) {
  if (!sessionRunning(setup_)) return;
  std::chrono::seconds delay = kDebounce;
  if (retry) {
    // The delay is read before the count goes up, so the first retry waits 30 s and the second 60
    // s.
    delay = retryDelay(bypassReconcileAttempts_);
    ++bypassReconcileAttempts_;
    appLog("[MirdCore] Bypass reconcile (" + reason + "): scheduling zero-disruption retry in " +
           std::to_string(delay.count()) + "s");
  } else {
    bypassReconcileAttempts_ = 0;
  }
  // At most one reconciliation is pending: a later request, plain or retry, replaces both the
  // delay and the reason of the earlier one.
  bypassReconcileTimer_.cancel();
  bypassReconcileTimer_ = clock_.singleShot(delay, [this, reason] {
    // Copies first: dropping the handle may drop this callback.
    auto* self = this;
    std::string due = reason;
    // Cleared before the body starts, so a reconciliation the body schedules itself is not dropped
    // by this assignment.
    self->bypassReconcileTimer_ = TimerHandle();
    if (self->setup_.reconcile) spawnDetached(self->setup_.reconcile(std::move(due)), "bypass reconcile");
  });
}

QCoro::Task<void> BypassReconciler::runInitialControlPlaneBypass() {
  if (setup_.reconcile) co_await setup_.reconcile("initial_full_control_plane");
}

BypassReconcileFence BypassReconciler::captureFence(std::string reason) const {
  // The fence shares ownership of the baseline, so the old set stays alive and a new one cannot
  // turn up at the same address and pass for it.
  return BypassReconcileFence{std::move(reason), bypassList_, bypassGeneration_, bypassEpoch_};
}

bool BypassReconciler::isBypassReconcileStale(const BypassReconcileFence& fence, const std::string& step) {
  const bool connected = sessionRunning(setup_);
  const bool sameBaseline = bypassList_ == fence.bypassList;
  const bool sameGeneration = bypassGeneration_ == fence.bypassGeneration;
  // The fence's epoch is compared with the live connection's, not with bypassEpoch_, which reset
  // may already have emptied.
  const bool epochCurrent = fence.bypassEpoch && setup_.connectionEpoch() == *fence.bypassEpoch;
  if (connected && sameBaseline && sameGeneration && !setup_.teardownInProgress() && epochCurrent) return false;
  appLog("[MirdCore] Bypass reconcile (" + fence.reason + "): stale result at " + step +
         "; ignoring without reconnect (running=" + flag(connected) + ", baseline_current=" + flag(sameBaseline) +
         ", session_generation=" + std::to_string(fence.bypassGeneration) + "->" + std::to_string(bypassGeneration_) +
         ", connection_epoch_current=" + flag(epochCurrent) + ")");
  // A plain request, so the retry count starts over too. An ended session or a new epoch gets
  // none; a teardown with the tunnel still running does.
  if (connected && epochCurrent) reconcileBypass(fence.reason);
  return true;
}

void BypassReconciler::markLaneSwapBypassPending(const ServerNode& node, const std::string& reason) {
  const std::string host = trimmed(node.server());
  // A host already waiting records nothing more, even when the reason differs.
  if (!laneSwapBypassPending_.insert(host).second) return;
  if (setup_.recordLaneDiagnostic)
    setup_.recordLaneDiagnostic("lane_swap_bypass_pending", nlohmann::ordered_json{{"reason", reason}, {"address", host}});
}

void BypassReconciler::setControlPlaneListeners(std::vector<std::function<void()>> removals) {
  listenerRemovals_ = std::move(removals);
}

void BypassReconciler::removeControlPlaneListeners() {
  // The list is emptied before the calls, so a second pass, such as the destructor after reset,
  // finds nothing to remove again.
  auto removals = std::exchange(listenerRemovals_, {});
  for (auto& remove : removals) {
    try {
      if (remove) remove();
    } catch (...) {
      // A listener that cannot be removed only notifies a session that is gone.
    }
  }
}

void BypassReconciler::reset() {
  bypassReconcileTimer_.cancel();
  removeControlPlaneListeners();
  // A fence keeps its own epoch, so the raised generation and the dropped baseline are what mark a
  // reconciliation from before the reset as stale.
  ++bypassGeneration_;
  bypassEpoch_.reset();
  bypassList_.reset();
  bypassNodeAddresses_.clear();
  bypassControlPlaneEntries_.clear();
  pendingBypassAdditions_.clear();
  laneSwapBypassPending_.clear();
  laneEntryBypass_.clear();
  bypassReconcileAttempts_ = 0;
}

}  // namespace kq
