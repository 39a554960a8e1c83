#pragma once
// Keeps the bypass set of a running desktop TUN session current without tearing the tunnel down:
// change notifications of the control-plane sources are debounced into one reconciliation 30 s
// after the last, failed live updates are retried after 30, 60, 120, 240 and then every 300 s, and
// a reconciliation that finds the session moved on while it waited gives up without touching the
// tunnel. The reconciliation body (resolve, diff, core update) is handed in. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/tun_bypass.h"
#include "client/foundation/async/clock.h"

namespace kq {

class ServerNode;

struct BypassReconcilerSetup {
  Clock* clock = nullptr;  // default Clock::system()
  std::function<bool()> connected;
  // The session's tunnel still runs (a reconciliation under the lifecycle lock is not stale for
  // holding it); unset: connected.
  std::function<bool()> running;
  std::function<bool()> teardownInProgress;
  std::function<std::int64_t()> connectionEpoch;
  // The reconciliation body, run when a scheduled reconciliation is due.
  std::function<QCoro::Task<void>(std::string reason)> reconcile;
  // Records a lane diagnostic (reason, details).
  std::function<void(const std::string& reason, const nlohmann::ordered_json& details)> recordLaneDiagnostic;
};

// What a reconciliation captured when it started; the staleness fence compares against it.
struct BypassReconcileFence {
  std::string reason;
  std::shared_ptr<const BypassSet> bypassList;  // by identity
  std::int64_t bypassGeneration = 0;
  std::optional<std::int64_t> bypassEpoch;
};

class BypassReconciler {
 public:
  static constexpr std::chrono::seconds kDebounce{30};

  explicit BypassReconciler(BypassReconcilerSetup setup);
  // The listeners go with it: they call back into the session that owns this.
  ~BypassReconciler() { removeControlPlaneListeners(); }
  BypassReconciler(const BypassReconciler&) = delete;
  BypassReconciler& operator=(const BypassReconciler&) = delete;

  // The native TUN started with this baseline: a new bypass generation in `epoch` (the connect's
  // captured one; none: the current one).
  void beginSession(BypassSet baseline, BypassSet nodeAddresses, BypassSet controlPlaneEntries,
                    std::optional<std::int64_t> epoch = std::nullopt);
  // A live update was applied: the new baseline and its parts.
  void installBaseline(BypassSet baseline, BypassSet nodeAddresses, BypassSet controlPlaneEntries);
  // An in-place switch applied a new baseline: a reconciliation started before it becomes stale.
  void installSwitchedBaseline(BypassSet baseline);
  // A reconciliation found nothing to change: the parts it gathered become the last ones, the
  // baseline (and so any reconciliation running beside it) stays.
  void keepLastParts(BypassSet nodeAddresses, BypassSet controlPlaneEntries) {
    bypassNodeAddresses_ = std::move(nodeAddresses);
    bypassControlPlaneEntries_ = std::move(controlPlaneEntries);
  }
  // A reconciliation applied its changes or found none.
  void noteReconcileSucceeded() { bypassReconcileAttempts_ = 0; }

  // Schedules a reconciliation (nothing unless connected): 30 s after the last request, or after
  // the next retry delay with `retry`.
  void reconcileBypass(const std::string& reason, bool retry = false);
  void scheduleBypassRetry(const std::string& reason) { reconcileBypass(reason, true); }
  static std::chrono::seconds retryDelay(int attempts);
  // The first reconciliation of a native TUN session, at once.
  QCoro::Task<void> runInitialControlPlaneBypass();

  BypassReconcileFence captureFence(std::string reason) const;
  // True when the session moved on since `fence` was captured: logs it and, while the same
  // connection still runs, schedules a fresh reconciliation. The caller abandons its work.
  bool isBypassReconcileStale(const BypassReconcileFence& fence, const std::string& step);

  // Adds the node's host to the hosts a lane swap still waits for; records the lane diagnostic
  // "lane_swap_bypass_pending" the first time.
  void markLaneSwapBypassPending(const ServerNode& node, const std::string& reason);

  // The control-plane change listeners of the session, each as its removal.
  void setControlPlaneListeners(std::vector<std::function<void()>> removals);
  // Removes the registered listeners, ignoring removals that fail.
  void removeControlPlaneListeners();
  // The session is finalised: timer, listeners and bypass state go; the generation moves on.
  void reset();

  const std::shared_ptr<const BypassSet>& bypassList() const { return bypassList_; }
  const BypassSet& bypassNodeAddresses() const { return bypassNodeAddresses_; }
  const BypassSet& bypassControlPlaneEntries() const { return bypassControlPlaneEntries_; }
  BypassSet& pendingBypassAdditions() { return pendingBypassAdditions_; }
  BypassSet& laneSwapBypassPending() { return laneSwapBypassPending_; }
  // The lane entry addresses lane swaps in progress need bypassed; every reconciliation adds them.
  BypassSet& laneEntryBypass() { return laneEntryBypass_; }
  std::int64_t bypassGeneration() const { return bypassGeneration_; }
  const std::optional<std::int64_t>& bypassEpoch() const { return bypassEpoch_; }
  int bypassReconcileAttempts() const { return bypassReconcileAttempts_; }
  bool reconcileScheduled() const { return bypassReconcileTimer_.active(); }

 private:
  Clock& clock_;
  BypassReconcilerSetup setup_;
  std::shared_ptr<const BypassSet> bypassList_;
  BypassSet bypassNodeAddresses_;
  BypassSet bypassControlPlaneEntries_;
  BypassSet pendingBypassAdditions_;
  BypassSet laneSwapBypassPending_;
  BypassSet laneEntryBypass_;
  std::int64_t bypassGeneration_ = 0;
  std::optional<std::int64_t> bypassEpoch_;
  TimerHandle bypassReconcileTimer_;
  int bypassReconcileAttempts_ = 0;
  std::vector<std::function<void()>> listenerRemovals_;
};

}  // namespace kq
