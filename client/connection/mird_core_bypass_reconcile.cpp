// The live bypass reconcile of a running desktop TUN session and the lane swaps' bypass step: what
// the tunnel must route around is gathered again, and only the difference to the set the core
// confirmed goes to the core, without a reconnect.
#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "client/connection/lane_signal_step.h"
#include "client/connection/mird_core.h"
#include "client/connection/tun_bypass.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

std::string listed(const BypassSet& set) {
  std::string out;
  for (const auto& item : set) out += (out.empty() ? "" : ",") + item;
  return "[" + out + "]";
}

// std::set_difference needs both ranges sorted alike, which two BypassSets are. With a = {A, B}
// and b = {B, C} the result is {A}; the reconcile calls it both ways round to get the additions
// and the removals.
BypassSet minus(const BypassSet& a, const BypassSet& b) {
  BypassSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Releases the lifecycle lock a reconcile took, on every way out.
struct HeldLifecycleLock {
  // Null until a reconcile has really obtained the lock, so leaving early, or running under a
  // caller's lock, releases nothing.
  MirdCore* core = nullptr;
  HeldLifecycleLock() = default;
  // A copy would release the same lock a second time.
  HeldLifecycleLock(const HeldLifecycleLock&) = delete;
  HeldLifecycleLock& operator=(const HeldLifecycleLock&) = delete;
  ~HeldLifecycleLock() {
    if (core) core->releaseLifecycleLock();
  }
};

}  // namespace

// Only empty hooks are filled, so an implementation installed beforehand stays in force. The
// closures hold this, so the core must outlive any use of them.
void MirdCore::useOwnTunBypassReconcile() {
  if (!hooks_.reconcileTunBypass)
    hooks_.reconcileTunBypass = [this](std::string reason) { return runTunBypassReconcile(std::move(reason)); };
  if (!hooks_.laneSwapBypass)
    hooks_.laneSwapBypass = [this](std::vector<ServerNode> nodes) { return ensureLaneBypass(std::move(nodes)); };
}

// Hands the core the complete wanted set, not the difference. A throw and a non-zero code both
// come back as false, which gives the caller one failure path.
QCoro::Task<bool> MirdCore::applyBypassThroughCore(BypassSet set, std::string reason) {
  std::vector<std::string> list(set.begin(), set.end());  // ascending text order
  std::optional<std::int64_t> rc;
  try {
    QCoro::Task<std::int64_t> updating =
        hooks_.updateTunBypass ? hooks_.updateTunBypass(std::move(list)) : core_->updateNativeTunBypass(std::move(list));
    rc = co_await std::move(updating);
  } catch (...) {
    log("[MirdCore] Bypass reconcile (" + reason + "): apply threw " + errorTypeName(std::current_exception()));
    co_return false;
  }
  if (*rc == 0) co_return true;
  log("[MirdCore] Bypass reconcile (" + reason + "): live FFI apply returned " + std::to_string(*rc) +
      " (may_have_mutated=" + (bypassUpdateMayHaveMutated(*rc) ? "true" : "false") + ")");
  co_return false;
}

// Resolves first and takes the lifecycle lock only once there is a difference to apply, so slow
// DNS does not hold up a connect or disconnect. Each wait is followed by a staleness check against
// the fence, because the session may have changed meanwhile. Pass holdsLock as true only when the
// caller already owns the lock.
QCoro::Task<void> MirdCore::runTunBypassReconcile(std::string reason, bool holdsLock) {
  const std::optional<ServerNode> node = session.effectiveNode ? session.effectiveNode : session.activeNode;
  if (!session.isRunning || !node || !bypass.bypassList() || !bypass.bypassEpoch()) co_return;
  // Captured before the first await: it carries the list that the difference is later computed
  // from.
  const BypassReconcileFence fence = bypass.captureFence(reason);
  const std::string prefix = "[MirdCore] Bypass reconcile (" + reason + "): ";
  HeldLifecycleLock held;
  try {
    if (bypass.isBypassReconcileStale(fence, "start")) co_return;
    std::vector<std::string> nodeAddresses = co_await resolveTunBypassHosts(*node);
    if (lanes.laneState.plan) nodeAddresses.push_back(trimmed(lanes.laneState.plan->node.server()));
    nodeAddresses.insert(nodeAddresses.end(), bypass.laneEntryBypass().begin(), bypass.laneEntryBypass().end());
    if (bypass.isBypassReconcileStale(fence, "node-IP resolve")) co_return;
    const ControlPlaneBypass controlPlane = co_await resolveControlPlaneBypass();
    if (bypass.isBypassReconcileStale(fence, "control-plane resolve")) co_return;
    const std::vector<std::string> dns = tunDnsBypassIps();

    // Node addresses are never withdrawn while the session lasts; unresolved control-plane hosts
    // keep the routes they had.
    const BypassSet nodeSet = mergeBypassSet(bypass.bypassNodeAddresses(), true,
                                             BypassSet(nodeAddresses.begin(), nodeAddresses.end()), true);
    if (!controlPlane.complete)
      log(prefix + "control-plane DNS was incomplete; retaining the last applied control-plane routes");
    const BypassSet controlPlaneSet =
        mergeBypassSet(bypass.bypassControlPlaneEntries(), controlPlane.complete,
                       BypassSet(controlPlane.addresses.begin(), controlPlane.addresses.end()));
    std::vector<std::string> entries(nodeSet.begin(), nodeSet.end());
    entries.insert(entries.end(), controlPlaneSet.begin(), controlPlaneSet.end());
    entries.insert(entries.end(), dns.begin(), dns.end());
    // Measurement addresses join the final list but neither stored part, so the first reconcile
    // after a measurement ends sees them as removals.
    for (const auto& extra : latencyExtras_) entries.push_back(extra.first);
    const std::vector<std::string> kept = filterBypassEntries(entries, "bypass reconcile (" + reason + ")");
    const BypassSet finalSet(kept.begin(), kept.end());

    // Refers into the fence, which lives as long as this coroutine, and so stays the same across
    // the awaits below.
    const BypassSet& applied = *fence.bypassList;
    const BypassSet add = minus(finalSet, applied);
    const BypassSet remove = minus(applied, finalSet);
    if (add.empty() && remove.empty()) {
      // Equal totals can still be split differently, for example when an address moves from the
      // control-plane part to the node part, so the parts are handed over even though the core
      // gets nothing.
      bypass.keepLastParts(nodeSet, controlPlaneSet);
      bypass.noteReconcileSucceeded();
      log(prefix + "no bypass changes (baseline=" + std::to_string(applied.size()) + ", new=" +
          std::to_string(finalSet.size()) + ", diff=0)");
      co_return;
    }
    log(prefix + std::to_string(add.size()) + " add / " + std::to_string(remove.size()) +
        " remove detected \xE2\x80\x94 add=" + listed(add) + " remove=" + listed(remove));
    if (!holdsLock) {
      co_await acquireLifecycleLock();
      // Set only after the acquire has finished; if the acquire throws, the guard has nothing to
      // release.
      held.core = this;
    }
    // The wait for the lock may have been long enough for a disconnect or a switch to finish, and
    // an old set must not reach the new session.
    if (bypass.isBypassReconcileStale(fence, "connection-lock acquisition")) co_return;
    const bool confirmed = co_await applyBypassThroughCore(finalSet, reason);
    if (confirmed) {
      if (bypass.isBypassReconcileStale(fence, "live update")) co_return;
      // The baseline moves only after the core's confirmation. Moving it earlier would make the
      // next difference start from routes the core may not have.
      bypass.installBaseline(finalSet, nodeSet, controlPlaneSet);
      bypass.noteReconcileSucceeded();
      log(prefix + "live update applied add=" + std::to_string(add.size()) + " remove=" + std::to_string(remove.size()) +
          "; no reconnect needed");
    } else {
      // A stale failure schedules no retry, since the session it belonged to is no longer the
      // current one.
      if (bypass.isBypassReconcileStale(fence, "live update failure")) co_return;
      DiagBreadcrumbs::instance().addError("tun_bypass_rollback_unconfirmed");
      log(prefix + "live update failed, keeping the last confirmed bypass set (active tunnel preserved); scheduling a "
                   "bounded zero-disruption retry");
      bypass.scheduleBypassRetry(reason);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    log("[MirdCore] Bypass reconcile threw: " + errorTypeName(error) + "\n" + errorText(error));
    if (!bypass.isBypassReconcileStale(fence, "exception handling")) bypass.scheduleBypassRetry(reason);
  }
}

// Must be called with the lifecycle lock held, because it runs the reconcile with holdsLock set.
// Outside TUN mode there is nothing to route around, so the answer is true at once.
QCoro::Task<bool> MirdCore::ensureLaneBypass(std::vector<ServerNode> nodes) {
  if (session.activeMode != TunnelMode::tun) co_return true;
  const std::optional<std::set<std::string>> hosts = laneSwapBypassHosts(nodes);
  if (!hosts) co_return false;
  // Added before the reconcile, which reads this set while gathering. Nothing here takes the
  // entries out again, even if the update is refused.
  bypass.laneEntryBypass().insert(hosts->begin(), hosts->end());
  co_await runTunBypassReconcile("lane_swap", true);
  if (!bypass.bypassList()) co_return false;  // no bypass in force: nothing confirmed
  co_return laneBypassConfirmed(*hosts, bypass.bypassNodeAddresses());
}

}  // namespace kq
