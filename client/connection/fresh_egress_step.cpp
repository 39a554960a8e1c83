/*
 * Turns probe results into counter changes and log lines. The fence comes first and may discard a
 * result; one that passes is judged, and only a definitive failure goes on to be counted. The
 * functions keep no state of their own: the counters passed by reference carry the streaks and the
 * last reading from one probe to the next.
 */
#include "client/connection/fresh_egress_step.h"

namespace kq {

namespace {

// The log texts spell out "/3", "/2" and "/10", so a changed limit needs its text changed too.
// kVetoLimit only adds a note to the failure line; trafficVeto is not given it.
constexpr int kStaleThreshold = 3;
constexpr int kFenceLimit = 2;
constexpr int kVetoLimit = 10;

}  // namespace

std::string heldAtText(int failures) { return "held at " + std::to_string(failures) + "/3"; }

bool discardForPublicationChange(FreshEgressCounters& counters, const std::optional<EgressScopeSnapshot>& before,
                                 const std::optional<EgressScopeSnapshot>& after) {
  // Two missing readings count as unchanged; a reading on one side only counts as a change.
  if ((!before && !after) || (after && after->sameScope(before))) {
    counters.fences = 0;
    return false;
  }
  counters.lastSnapshot = after;
  // Past the limit the result is taken anyway, or a core that keeps republishing would hide a
  // dead node for good.
  if (counters.fences >= kFenceLimit) return false;
  ++counters.fences;
  return true;
}

std::optional<std::string> fenceFreshEgressResult(FreshEgressCounters& counters,
                                                  const std::optional<EgressScopeSnapshot>& before,
                                                  const std::optional<EgressScopeSnapshot>& after) {
  if (!discardForPublicationChange(counters, before, after)) return std::nullopt;
  return "[MirdCore] Liveness probe fenced \xE2\x80\x94 Core publication changed during the probe (" +
         heldAtText(counters.failures) + ", fence " + std::to_string(counters.fences) + "/2)";
}

FreshEgressJudgement judgeFreshEgressResult(FreshEgressCounters& counters, const LivenessProbeOutcome& outcome,
                                            const std::optional<EgressScopeSnapshot>& after) {
  if (outcome.ok) {
    FreshEgressJudgement judgement{FreshEgressVerdict::recovered, std::nullopt};
    // Built before the reset below, so it can name the streak that just ended; with no streak,
    // success logs nothing.
    if (counters.failures > 0)
      judgement.line = "[MirdCore] Liveness probe recovered after " + std::to_string(counters.failures) +
                       " consecutive failure(s) (" +
                       (outcome.returnedMs ? std::to_string(*outcome.returnedMs) : std::string("n/a")) + "ms)";
    counters.failures = 0;
    counters.vetoes = 0;
    counters.fences = 0;
    return judgement;
  }
  // Tested before the traffic, so such a failure uses up no veto and leaves every counter as it
  // was.
  if (isRetryableProbeFailure(outcome))
    return {FreshEgressVerdict::inconclusive,
            "[MirdCore] Liveness probe inconclusive (failure_kind=" + outcome.failureKind.value_or("n/a") +
                ", node reachable) \xE2\x80\x94 NOT counting toward reconnect (" + heldAtText(counters.failures) + ")"};
  if (trafficVeto(counters.vetoes, after, counters.lastSnapshot)) {
    ++counters.vetoes;
    // Moves the baseline on, so the same bytes cannot excuse the next failure as well.
    counters.lastSnapshot = after;
    return {FreshEgressVerdict::vetoed,
            "[MirdCore] Liveness probe FAILED node_unreachable but the tunnel carried traffic during the probe "
            "\xE2\x80\x94 NOT counting toward reconnect (" +
                heldAtText(counters.failures) + ", veto " + std::to_string(counters.vetoes) + "/10)"};
  }
  return {FreshEgressVerdict::definitive, std::nullopt};
}

FreshEgressFailure countFreshEgressFailure(FreshEgressCounters& counters,
                                           const std::optional<EgressScopeSnapshot>& after,
                                           const std::string& nodeAddress) {
  ++counters.failures;
  FreshEgressFailure failure;
  failure.line = "[MirdCore] Liveness probe FAILED node_unreachable (" + std::to_string(counters.failures) +
                 "/3) node=" + nodeAddress;
  if (counters.vetoes >= kVetoLimit) failure.line += " (traffic veto capped)";
  if (after && after->breakerHealthy == false) failure.line += " (core breaker unhealthy)";
  // The line above already says 3/3; after the reset the next failure is 1/3 again. The vetoes
  // stay, as only a success clears them.
  if (counters.failures >= kStaleThreshold) {
    counters.failures = 0;
    failure.stale = true;
    failure.staleLine =
        "[MirdCore] Tunnel appears stale (dravi_state=running but node unreachable across 3 probes) "
        "\xE2\x80\x94 triggering backoff reconnect";
  }
  return failure;
}

}  // namespace kq
