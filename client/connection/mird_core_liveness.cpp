// The liveness probe of a running session: a network gate, then the in-tunnel probe through the
// session's local HTTP listener, weighed against the core's breaker counters and a fresh-egress
// cross-check; when the in-tunnel probe cannot run, the fresh-egress probe through the core's own
// dial decides alone. Three counted failures in a row declare the tunnel stale and start the
// back-off reconnect; a good probe ends a recovery and gives its budget back.
#include <string>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

// The same trigger text goes into the stop event and the telemetry record, so the two can be
// matched.
constexpr const char* kStaleTrigger = "liveness_probe_failed";
constexpr const char* kDash = "\xE2\x80\x94";

// Shows a count against the failure limit, so 2 failures read as "2/3". The refund line in
// takeLivenessSuccess uses the same limit for recovery attempts.
std::string threshold(int failures) {
  return std::to_string(failures) + "/" + std::to_string(MirdCore::kLivenessFailureThreshold);
}

// An absent number becomes JSON null rather than a missing key, so the records keep the same
// shape.
json optionalValue(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// What a failed probe hands to the recovery: which probe counted, its label or kind, and its time.
json tunnelProbeDetail(const TunnelProbeOutcome& outcome) {
  return json{{"liveness_signal", "tunnel"},
              {"tunnel_probe", probeStatusLabel(outcome)},
              {"detail", outcome.detail},
              {"elapsed_ms", optionalValue(outcome.elapsedMs)}};
}

json freshEgressProbeDetail(const LivenessProbeOutcome& outcome) {
  return json{{"liveness_signal", "fallback"},
              {"probe_failure_kind", outcome.failureKind.value_or("unclassified")},
              {"probe_failure_stage", outcome.failureStage ? json(*outcome.failureStage) : json(nullptr)},
              {"probe_returned_ms", optionalValue(outcome.returnedMs)}};
}

// Not ok is not enough: a retryable failure says nothing about the node and must not count as
// evidence against it.
bool isDefinitiveFailure(const LivenessProbeOutcome& outcome) {
  return !outcome.ok && !isRetryableProbeFailure(outcome);
}

// The fresh-egress word of an in-tunnel failure's log line.
std::string freshEgressWord(const LivenessProbeOutcome& outcome) {
  if (outcome.ok) return "alive";
  if (isRetryableProbeFailure(outcome)) return "inconclusive";
  return outcome.failureKind.value_or("unclassified");
}

}  // namespace

void MirdCore::useOwnLivenessProbe() {
  // A hook that is already set stays in place. The lambda holds a raw this, so it must not run
  // after this object is gone.
  if (!hooks_.runLivenessProbe) hooks_.runLivenessProbe = [this] { runLivenessProbe(); };
}

void MirdCore::runLivenessProbe() {
  // A call at a bad moment is dropped, not queued. The running flag keeps probes from overlapping,
  // since they would share one set of counters.
  if (liveness.livenessProbeRunning || lifecycleLockHeld() || recovery.crashRecoveryActive || !session.activeNode ||
      !session.isRunning || !core_->loaded())
    return;
  // The flag is set before the body is spawned, so a second call finds it set and returns.
  liveness.livenessProbeRunning = true;
  spawnDetached(livenessProbeBody(liveness.livenessGeneration), "liveness probe");
}

// The session can change while a probe is suspended. The steps therefore ask this after an await,
// before a stale answer can touch the shared counters or start a reconnect.
bool MirdCore::livenessSuperseded(const LivenessSession& probe) const {
  return isProbeFenced(probe.epoch, probe.activeNode, probe.connectGeneration, probe.generation, probe.node);
}

QCoro::Task<void> MirdCore::livenessProbeBody(std::int64_t generation) {
  LivenessSession probe;
  probe.generation = generation;
  probe.epoch = fences_->connectEpoch;
  probe.node = session.activeNode;
  // The effective node, when there is one, is the one to dial and to name in the log; probe.node
  // keeps the session's own choice for engagement and failback.
  probe.activeNode = session.effectiveNode ? session.effectiveNode : session.activeNode;
  probe.connectGeneration = recovery.userDisconnectGeneration;
  // Taking the reason also clears it, so one wake speeds up one probe, even if that probe ends
  // early.
  std::optional<std::string> wakeReason = std::exchange(liveness.livenessExpediteReason, std::nullopt);
  try {
    auto steps = livenessProbeSteps(std::move(probe), std::move(wakeReason));
    co_await std::move(steps);
  } catch (...) {
    // Without this, an exception would leave the flag set and runLivenessProbe would refuse to
    // start until a reset. The generation test protects a newer probe: if this one started at 4
    // and a reset moved the value to 5, the flag is left alone.
    if (liveness.livenessGeneration == generation) liveness.livenessProbeRunning = false;
    throw;
  }
  // A reset of the probe state already cleared the in-flight flag; it belongs to a newer probe now.
  if (liveness.livenessGeneration == generation) liveness.livenessProbeRunning = false;
}

QCoro::Task<void> MirdCore::livenessProbeSteps(LivenessSession probe, std::optional<std::string> wakeReason) {
  // After a wake the network takes a while to come back; a probe before that proves nothing.
  bool online = true;
  // An absent reason compares unequal, so an ordinary probe takes the second branch and only asks
  // about recent offline time instead of waiting for the network.
  if (wakeReason == "system-wake")
    online = co_await livenessPolicy.waitForNetworkAfterWake();
  else
    online = !co_await livenessPolicy.isRecentlyOffline();
  if (livenessSuperseded(probe)) co_return;
  if (!online) {
    noteOfflineLivenessProbe("skipped");
    co_return;
  }

  // Read before the probe starts, so that handleTunnelProbe can compare it with a reading taken
  // afterwards and see what changed in between.
  const std::optional<EgressScopeSnapshot> before = readBreakerSnapshot();
  // The session may have stopped while the network gate was awaited; the probe then gets no port.
  const std::optional<int> port = session.isRunning ? std::optional<int>(session.httpPort) : std::nullopt;
  auto inTunnel = hooks_.inTunnelLivenessProbe ? hooks_.inTunnelLivenessProbe(port) : runInTunnelLivenessProbe(port, *clock_);
  const TunnelProbeOutcome outcome = co_await std::move(inTunnel);
  if (livenessSuperseded(probe)) co_return;
  liveness.lastLivenessResult = outcome;
  // Unavailable is no verdict on the tunnel. Other results, good or bad, are judged by
  // handleTunnelProbe and do not reach the fallback.
  if (outcome.result != TunnelProbeResult::unavailable) {
    auto evaluation = handleTunnelProbe(before, std::move(probe), std::move(wakeReason), outcome);
    co_await std::move(evaluation);
    co_return;
  }
  log("[MirdCore] In-tunnel liveness probe unavailable (" + probeStatusLabel(outcome) + ") " + kDash +
      " falling back to the fresh-egress probe");
  // The fallback does not judge by this reading, so it is dropped rather than left as an outdated
  // baseline for a later in-tunnel failure.
  liveness.breakerAtFailure.reset();
  auto fallback = freshEgressLivenessProbe(std::move(probe), std::move(wakeReason));
  co_await std::move(fallback);
}

QCoro::Task<LivenessProbeOutcome> MirdCore::probeFreshEgress(LivenessSession probe) {
  // Stands in for an answer when there is no hook or node, or when the hook throws, so a probe
  // that could not run is not taken for a dead node.
  const LivenessProbeOutcome inconclusive{false, true, std::nullopt, std::nullopt, std::nullopt};
  if (!hooks_.freshEgressLivenessProbe || !probe.activeNode) co_return inconclusive;
  try {
    auto answer = hooks_.freshEgressLivenessProbe(*probe.activeNode);
    // Awaiting inside the try block also catches what the probe throws after it has been
    // suspended.
    co_return co_await std::move(answer);
  } catch (const std::exception& e) {
    log(std::string("[MirdCore] Liveness probe threw (treated inconclusive): ") + e.what());
  } catch (...) {
    log("[MirdCore] Liveness probe threw (treated inconclusive): unknown error");
  }
  co_return inconclusive;
}

QCoro::Task<void> MirdCore::freshEgressLivenessProbe(LivenessSession probe, std::optional<std::string> wakeReason) {
  FreshEgressCounters& counters = liveness.counters;
  const std::optional<EgressScopeSnapshot> before = readBreakerSnapshot();
  // The veto compares this reading with the one stored at the last checkpoint, so it must be
  // computed before lastSnapshot is overwritten below.
  const bool vetoed = trafficVeto(counters.vetoes, before, counters.lastSnapshot);
  counters.lastSnapshot = before;
  if (vetoed) {
    // A veto leaves the failure count as it is: a streak of 2 stays at 2, neither cleared nor
    // raised.
    ++counters.vetoes;
    log("[MirdCore] Liveness probe skipped " + std::string(kDash) + " tunnel carried traffic since the last checkpoint (" +
        heldAtText(counters.failures) + ", veto " + std::to_string(counters.vetoes) + "/10)");
    noteLivenessEngagement(probe);
    co_return;
  }

  auto probing = probeFreshEgress(probe);
  const LivenessProbeOutcome result = co_await std::move(probing);
  if (livenessSuperseded(probe)) co_return;
  const std::optional<EgressScopeSnapshot> after = readBreakerSnapshot();
  // If the fence rejects the result because of the readings around the probe, neither a success
  // nor a failure is taken from it.
  if (const auto fenced = fenceFreshEgressResult(counters, before, after)) {
    log(*fenced);
    co_return;
  }

  const FreshEgressJudgement judgement = judgeFreshEgressResult(counters, result, after);
  if (judgement.line) log(*judgement.line);
  switch (judgement.verdict) {
    case FreshEgressVerdict::recovered:
      takeLivenessSuccess("Node");
      noteLivenessEngagement(probe);
      startEntryPoolFailbackCheck(probe);
      co_return;
    case FreshEgressVerdict::vetoed:
      noteLivenessEngagement(probe);
      co_return;
    // Nothing is learned here, so neither engagement nor recovery state is touched.
    case FreshEgressVerdict::inconclusive:
      co_return;
    case FreshEgressVerdict::definitive:
      break;
  }
  // A local network outage looks like a dead node, so the question is asked again after the
  // failure and before it is counted.
  if (co_await livenessPolicy.isRecentlyOffline()) {
    if (!livenessSuperseded(probe)) noteOfflineLivenessProbe("failed");
    co_return;
  }
  if (livenessSuperseded(probe)) co_return;
  const ServerNode& dialled = *probe.activeNode;
  const FreshEgressFailure failure =
      countFreshEgressFailure(counters, after, dialled.server() + ":" + std::to_string(dialled.port()));
  log(failure.line);
  // staleLine is read only past this test, once the failure is known to be stale. An engine that
  // is not running gets no stale recovery from here.
  if (!failure.stale || !engineReportsRunning()) co_return;
  log(*failure.staleLine);
  // Recorded before the recovery starts, because the report reads the attempt count and session
  // state as they were beforehand.
  recordStaleLivenessRecovery(wakeReason, result);
  startStaleLivenessRecovery(result.failureKind.value_or("unclassified"), freshEgressProbeDetail(result));
}

QCoro::Task<void> MirdCore::handleTunnelProbe(std::optional<EgressScopeSnapshot> before, LivenessSession probe,
                                              std::optional<std::string> wakeReason, TunnelProbeOutcome outcome) {
  // Both probe paths work on these same counters, so a streak is carried along when a session
  // moves from one path to the other.
  FreshEgressCounters& counters = liveness.counters;
  const std::string label = probeStatusLabel(outcome);
  const std::optional<EgressScopeSnapshot> after = readBreakerSnapshot();
  // A changed publication also voids the reading the last counted failure was judged by.
  if (!(!before && !after) && !(after && after->sameScope(before))) liveness.breakerAtFailure.reset();
  if (discardForPublicationChange(counters, before, after)) {
    log("[MirdCore] In-tunnel liveness probe fenced " + std::string(kDash) + " Core publication changed during the probe (" +
        label + "; " + heldAtText(counters.failures) + ", fence " + std::to_string(counters.fences) + "/2)");
    co_return;
  }
  // Covers the whole stretch from the last checkpoint to the end of the probe. Both flow tests
  // must run before lastSnapshot is replaced.
  const bool flowed = after && after->advancedSince(counters.lastSnapshot);
  // A good probe's own request moves the counters too: only traffic up to its start shows the entry at work.
  const bool flowedBefore = before && after && before->sameScope(after) && before->advancedSince(counters.lastSnapshot);
  counters.lastSnapshot = after;

  if (outcome.result == TunnelProbeResult::ok) {
    if (counters.failures > 0)
      log("[MirdCore] In-tunnel liveness probe recovered after " + std::to_string(counters.failures) +
          " consecutive failure(s) (" + label + ", " +
          (outcome.elapsedMs ? std::to_string(*outcome.elapsedMs) : std::string("n/a")) + "ms)");
    // A good probe breaks the streak: fail, fail, ok, fail stands at 1/3, not 3/3.
    counters.failures = 0;
    counters.vetoes = 0;
    counters.fences = 0;
    liveness.breakerAtFailure.reset();
    takeLivenessSuccess("Tunnel");
    noteLivenessEngagement(probe);
    // Traffic that flowed meanwhile already shows the entry in use; a failback probe would only disturb it.
    if (!flowedBefore) startEntryPoolFailbackCheck(probe);
    co_return;
  }

  const BreakerEvidence evidence = breakerEvidence(after, before, liveness.breakerAtFailure);
  const std::string breaker = breakerLabel(after);
  // A new connection that got through outweighs the failed probe, so the streak starts over.
  // Recovery attempts are not refunded, since takeLivenessSuccess is not called here.
  if (evidence == BreakerEvidence::succeeding) {
    log("[MirdCore] In-tunnel liveness probe FAILED (" + label + ") but Core breaker saw a new connection succeed (" +
        breaker + ") " + kDash + " streak reset from " + threshold(counters.failures));
    counters.failures = 0;
    // The baseline moves to this reading, so that the next failure is judged against it and not
    // against an older one.
    liveness.breakerAtFailure = after;
    noteLivenessEngagement(probe);
    co_return;
  }

  auto crossChecking = probeFreshEgress(probe);
  const LivenessProbeOutcome crossCheck = co_await std::move(crossChecking);
  if (livenessSuperseded(probe)) co_return;
  const std::string word = freshEgressWord(crossCheck);
  // A failing breaker counts even if the fresh-egress probe is alive. Without it, the cross-check
  // must fail definitively: no breaker evidence plus "alive" or "inconclusive" holds the streak
  // where it is.
  if (evidence != BreakerEvidence::failing && !isDefinitiveFailure(crossCheck)) {
    liveness.breakerAtFailure = after;
    log("[MirdCore] In-tunnel liveness probe FAILED (" + label + "), no breaker evidence and the fresh-egress probe is " +
        word + " " + kDash + " NOT counting toward reconnect (" + heldAtText(counters.failures) + ")");
    co_return;
  }
  if (co_await livenessPolicy.isRecentlyOffline()) {
    if (!livenessSuperseded(probe)) {
      noteOfflineLivenessProbe("failed");
      // A reading taken around an outage is no fair baseline for the next failure.
      liveness.breakerAtFailure.reset();
    }
    co_return;
  }
  if (livenessSuperseded(probe)) co_return;

  // This failure counts, so its reading becomes the baseline for the next. With two failures
  // already held, the count below reaches 3/3 and goes on to recovery.
  liveness.breakerAtFailure = after;
  ++counters.failures;
  log("[MirdCore] In-tunnel liveness probe FAILED (" + label + ") (" + threshold(counters.failures) + ") breaker=" +
      std::string(enumName(evidence)) + "/" + breaker + " fresh_egress=" + word +
      (flowed ? " (old flows still carried traffic)" : ""));
  if (counters.failures < kLivenessFailureThreshold) co_return;
  // Cleared before the engine check, so even when no recovery starts, another three counted
  // failures are needed to get here again.
  counters.failures = 0;
  liveness.breakerAtFailure.reset();
  if (!engineReportsRunning()) co_return;
  log("[MirdCore] Tunnel appears stale (new connections through the tunnel failed across 3 probes, breaker " +
      std::string(enumName(evidence)) + ") " + kDash + " triggering backoff reconnect");
  recordStaleLivenessRecovery(wakeReason, crossCheck, outcome, evidence, breaker);
  startStaleLivenessRecovery(label, tunnelProbeDetail(outcome));
}

// The refund and its log line need attempts above zero, but fail-closed is lifted on every
// success.
void MirdCore::takeLivenessSuccess(const char* who) {
  if (recovery.recoveryAttempts > 0) {
    log(std::string("[MirdCore] ") + who + " answered " + kDash + " refunding recovery budget (was " +
        threshold(recovery.recoveryAttempts) + ")");
    recovery.recoveryAttempts = 0;
  }
  setFailClosed(false);
}

void MirdCore::startEntryPoolFailbackCheck(const LivenessSession& probe) {
  // Runs detached, so the liveness probe can finish without waiting for it. The coroutine takes
  // the node by value and does not depend on the probe's lifetime.
  if (probe.node) spawnDetached(probeEntryPoolAfterLiveness(*probe.node), "entry pool failback");
}

QCoro::Task<void> MirdCore::probeEntryPoolAfterLiveness(ServerNode node) {
  // While the outcome of a lane swap is unknown, failback is only noted as deferred; no reconnect
  // is attempted.
  if (lanes.laneSwapStateUnknown) {
    if (hooks_.recordLaneDiagnostic) hooks_.recordLaneDiagnostic("lane_swap_deferred_busy", json::object());
    co_return;
  }
  if (lanes.laneMonitorUnavailable) co_return;
  // A pinned session with this hook is handed over entirely and skips the pool probe and reconnect
  // below.
  if (lanes.laneState.pinned && hooks_.laneFailbackAfterLiveness) {
    auto lanesFailback = hooks_.laneFailbackAfterLiveness(std::move(node));
    co_await std::move(lanesFailback);
    co_return;
  }
  if (!hooks_.probeEntryPoolFailback) co_return;
  std::optional<EntryAddress> member;
  try {
    // The node is not moved here, because the reconnect further down still needs it.
    auto probe = hooks_.probeEntryPoolFailback(node);
    member = co_await std::move(probe);
  } catch (const std::exception& e) {
    log("[MirdCore] entry pool probe failed: " + errorTypeName(e));
  } catch (...) {
    log("[MirdCore] entry pool probe failed: unknown");
  }
  // A lane split session keeps its pin: its lanes fail back inside the running core.
  if (!member || lanes.laneState.pinned) co_return;
  // Checked after the pool probe, since a connect, a crash recovery or a stop may have begun
  // during the await. Reconnecting now would collide with it.
  if (lifecycleLockHeld() || recovery.crashRecoveryActive || !session.isRunning) {
    log("[MirdCore] entry pool failback deferred (connection busy); the next connect will dial " + member->addr);
    co_return;
  }
  log("[MirdCore] entry pool failed back to " + member->addr + " " + kDash + " reconnecting");
  try {
    // The reconnect passes the same node, route mode and session id; the member's address is used
    // here only for the log.
    auto reconnect = switchNodeAsync(std::move(node), session.routeMode, session.connectionSessionId);
    co_await std::move(reconnect);
  } catch (const std::exception& e) {
    log("[MirdCore] entry pool failback reconnect failed: " + errorTypeName(e));
  } catch (...) {
    log("[MirdCore] entry pool failback reconnect failed: unknown");
  }
}

void MirdCore::noteLivenessEngagement(const LivenessSession& probe) {
  if (hooks_.noteEntryEngagement && probe.node && probe.activeNode)
    hooks_.noteEntryEngagement(*probe.node, *probe.activeNode);
}

// A query that throws counts as not running, so callers start no stale recovery on doubtful engine
// state.
bool MirdCore::engineReportsRunning() {
  try {
    return core_->isNativeRunning();
  } catch (...) {
    return false;
  }
}

void MirdCore::startStaleLivenessRecovery(const std::string& reportedError, json probeDetail) {
  // When set, the hook replaces the built-in stop handling, and the probe detail is not passed to
  // it.
  if (hooks_.detectUnexpectedStop) {
    hooks_.detectUnexpectedStop(kStaleTrigger, reportedError, false);
    return;
  }
  UnexpectedStop event;
  event.trigger = kStaleTrigger;
  event.reportedError = reportedError;
  event.probeDetail = std::move(probeDetail);
  detectUnexpectedStop(std::move(event));
}

std::optional<EgressScopeSnapshot> MirdCore::readBreakerSnapshot() {
  // With no reading the callers carry on, but have no breaker counters to weigh the probe against.
  if (!core_->loaded() || session.chainExitActive) return std::nullopt;
  try {
    const std::optional<json> traffic = queryEgressTraffic("p0");
    if (!traffic) return std::nullopt;
    return EgressScopeSnapshot::parse(*traffic, session.connectionSessionId.value_or(""));
  } catch (...) {
    return std::nullopt;
  }
}

void MirdCore::recordStaleLivenessRecovery(const std::optional<std::string>& wakeReason,
                                           const LivenessProbeOutcome& freshEgress,
                                           const std::optional<TunnelProbeOutcome>& tunnel,
                                           std::optional<BreakerEvidence> evidence,
                                           const std::optional<std::string>& breaker) {
  // The kind comes from the fresh-egress probe even when the tunnel probe counted. If that
  // cross-check carries no kind, the report says "unclassified".
  const std::string kind = freshEgress.failureKind.value_or("unclassified");
  DiagBreadcrumbs::instance().addError("tunnel_stale_recovery:" + kind);
  // The fallback path passes no tunnel outcome, so the report shows the last stored one, which is
  // the unavailable result that led to the fallback.
  const std::optional<TunnelProbeOutcome>& shown = tunnel ? tunnel : liveness.lastLivenessResult;
  json details{{"trigger", kStaleTrigger},
               {"platform", toLowerAscii(platformName_)},
               {"route_mode", std::string(enumName(session.routeMode))},
               {"tunnel_mode", std::string(tunnelModeWord(session.activeMode))},
               {"protocol", session.activeNode ? session.activeNode->protocol() : std::string("unknown")},
               {"probe_failure_kind", kind},
               {"probe_returned_ms", optionalValue(freshEgress.returnedMs)},
               {"probe_wake_armed", wakeReason.has_value()}};
  if (wakeReason) details["probe_wake_arm_reason"] = *wakeReason;
  // The limit is written instead of the live counter, which handleTunnelProbe has already set back
  // to zero by now.
  details["consecutive_probe_failures"] = kLivenessFailureThreshold;
  details["native_tun_active"] = session.nativeTunActive;
  details["recovery_attempt_before"] = recovery.recoveryAttempts;
  details["liveness_signal"] = tunnel ? "tunnel" : "fallback";
  details["tunnel_probe"] = shown ? probeStatusLabel(*shown) : std::string("not_run");
  // Joins verdict and breaker label with a colon; a fallback recovery, which passes neither,
  // yields "not_read:unknown".
  details["breaker"] = std::string(evidence ? enumName(*evidence) : "not_read") + ":" + breaker.value_or("unknown");
  const std::string message = "node unreachable across 3 consecutive liveness probes (failure_kind=" + kind + ")";
  if (hooks_.reportRecoveryTelemetry) hooks_.reportRecoveryTelemetry(details, "tunnel_stale_liveness_recovery", message);
}

}  // namespace kq
