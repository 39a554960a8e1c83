// The liveness probe of a running session in its least form: the in-tunnel probe through the
// session's local HTTP listener. It is what ends a recovery: the reconnect of a recovery checks only
// the local listeners, so recovering stays set until a probe hears the node through the tunnel.
// A probe that cannot run (unavailable) decides nothing.
#include <string>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"

namespace kq {

namespace {

// What a failed probe hands to the recovery: its label, its detail and how long it took.
json probeDetail(const TunnelProbeOutcome& outcome) {
  json detail{{"liveness_signal", "tunnel"},
              {"tunnel_probe", probeStatusLabel(outcome)},
              {"detail", outcome.detail}};
  detail["elapsed_ms"] = outcome.elapsedMs ? json(*outcome.elapsedMs) : json(nullptr);
  return detail;
}

}  // namespace

void MirdCore::useOwnLivenessProbe() {
  if (!hooks_.runLivenessProbe) hooks_.runLivenessProbe = [this] { runLivenessProbe(); };
}

void MirdCore::runLivenessProbe() {
  if (liveness.livenessProbeRunning || lifecycleLockHeld() || recovery.crashRecoveryActive || !session.activeNode ||
      !session.isRunning || !core_->loaded())
    return;
  liveness.livenessProbeRunning = true;
  spawnDetached(livenessProbeBody(liveness.livenessGeneration), "liveness probe");
}

QCoro::Task<void> MirdCore::livenessProbeBody(std::int64_t generation) {
  // The session as it was when the probe started: a result about another one is dropped.
  const std::uint64_t epoch = fences_->connectEpoch;
  const std::optional<ServerNode> activeNode = session.activeNode;
  const std::optional<ServerNode> entryNode = session.effectiveNode ? session.effectiveNode : session.activeNode;
  const std::int64_t connectGeneration = recovery.userDisconnectGeneration;
  const std::optional<int> port = session.isRunning ? std::optional<int>(session.httpPort) : std::nullopt;

  TunnelProbeOutcome outcome;
  try {
    auto probe = hooks_.inTunnelLivenessProbe ? hooks_.inTunnelLivenessProbe(port) : runInTunnelLivenessProbe(port, *clock_);
    outcome = co_await std::move(probe);
  } catch (...) {
    if (liveness.livenessGeneration == generation) liveness.livenessProbeRunning = false;
    throw;
  }
  // A reset of the probe state already cleared the in-flight flag; it belongs to a newer probe now.
  if (liveness.livenessGeneration != generation) co_return;
  liveness.livenessProbeRunning = false;
  if (isProbeFenced(epoch, entryNode, connectGeneration, generation, activeNode)) co_return;
  takeLivenessOutcome(outcome);
}

void MirdCore::takeLivenessOutcome(const TunnelProbeOutcome& outcome) {
  liveness.lastLivenessResult = outcome;
  switch (outcome.result) {
    case TunnelProbeResult::unavailable:
      return;
    case TunnelProbeResult::ok:
      liveness.livenessFailures = 0;
      if (recovery.recoveryAttempts > 0) {
        log("[MirdCore] Node answered \xE2\x80\x94 refunding recovery budget (was " +
            std::to_string(recovery.recoveryAttempts) + "/" + std::to_string(kRecoveryFastAttempts) + ")");
        recovery.recoveryAttempts = 0;
      }
      if (recovery.failClosed) setRecovering(false);
      return;
    case TunnelProbeResult::failed:
      break;
  }
  ++liveness.livenessFailures;
  log("[MirdCore] In-tunnel liveness probe FAILED (" + probeStatusLabel(outcome) + ") (" +
      std::to_string(liveness.livenessFailures) + "/" + std::to_string(kLivenessFailureThreshold) + ")");
  if (liveness.livenessFailures < kLivenessFailureThreshold) return;
  liveness.livenessFailures = 0;
  bool engineRunning = false;
  try {
    engineRunning = core_->isNativeRunning();
  } catch (...) {
    engineRunning = false;
  }
  // An engine that is gone is the health check's to find; this is for one that runs but carries nothing.
  if (!engineRunning) return;
  log("[MirdCore] Tunnel appears stale (new connections through the tunnel failed across 3 probes) \xE2\x80\x94 "
      "triggering backoff reconnect");
  const std::string label = probeStatusLabel(outcome);
  if (hooks_.detectUnexpectedStop) {
    hooks_.detectUnexpectedStop("liveness_probe_failed", label, false);
    return;
  }
  UnexpectedStop event;
  event.trigger = "liveness_probe_failed";
  event.reportedError = label;
  event.probeDetail = probeDetail(outcome);
  detectUnexpectedStop(std::move(event));
}

}  // namespace kq
