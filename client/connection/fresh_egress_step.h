#pragma once
// How a fresh-egress liveness probe's answer moves the liveness counters: the publication fence,
// success, a retryable failure, a failure the tunnel's traffic excuses and a counted failure that
// may declare the tunnel stale. Each step returns the line to log; the caller runs the awaited
// parts (the offline test, the supersession checks) between them.
#include <optional>
#include <string>

#include "client/connection/liveness_probe_parts.h"
#include "client/lanes/liveness_outcomes.h"

namespace kq {

// The counters a probe reads and writes, between probes.
struct FreshEgressCounters {
  int failures = 0;  // 0 to 2 between probes
  int vetoes = 0;    // 0 to 10
  int fences = 0;    // 0 to 2
  std::optional<EgressScopeSnapshot> lastSnapshot;
};

// "held at <failures>/3", as every probe line that leaves the streak alone says it.
std::string heldAtText(int failures);

// The publication fence over the readings before and after a probe: a changed or vanished scope
// discards the result at most twice in a row. True when this result is discarded.
bool discardForPublicationChange(FreshEgressCounters& counters, const std::optional<EgressScopeSnapshot>& before,
                                 const std::optional<EgressScopeSnapshot>& after);

// The fence of the fresh-egress probe: the line to log when its result is discarded.
std::optional<std::string> fenceFreshEgressResult(FreshEgressCounters& counters,
                                                  const std::optional<EgressScopeSnapshot>& before,
                                                  const std::optional<EgressScopeSnapshot>& after);

enum class FreshEgressVerdict { recovered, inconclusive, vetoed, definitive };

struct FreshEgressJudgement {
  FreshEgressVerdict verdict = FreshEgressVerdict::definitive;
  std::optional<std::string> line;
};

// Success, a retryable failure or a definitive failure the traffic during the probe excuses. A
// definitive failure left standing changes nothing yet: the offline test decides first.
FreshEgressJudgement judgeFreshEgressResult(FreshEgressCounters& counters, const LivenessProbeOutcome& outcome,
                                            const std::optional<EgressScopeSnapshot>& after);

struct FreshEgressFailure {
  std::string line;
  bool stale = false;  // the third failure in a row: the recovery starts, the count is back at 0
  std::optional<std::string> staleLine;
};

// Counts a definitive failure of the node at `nodeAddress` ("host:port").
FreshEgressFailure countFreshEgressFailure(FreshEgressCounters& counters,
                                           const std::optional<EgressScopeSnapshot>& after,
                                           const std::string& nodeAddress);

}  // namespace kq
