#pragma once
// The pieces the liveness probe of a running session is decided with: the core's egress traffic
// view of the session's proxy outbound, breaker evidence, the traffic veto, probe labels and the
// test-environment switch. The probe bodies themselves belong to the lanes subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/lane_enums.h"
#include "client/lanes/liveness_outcomes.h"

namespace kq {

// One reading of the core's egress traffic object for the proxy outbound of the running session.
struct EgressScopeSnapshot {
  std::string scopeId;              // 1 to 20 decimal digits, not starting with 0
  std::string outboundTag;          // "proxy" or "p0"
  std::string connectionSessionId;  // the session the manager expects
  std::int64_t downloadBytes = 0;
  std::optional<bool> breakerHealthy;
  std::optional<std::int64_t> breakerConsecutiveFailures;

  // None unless the object is a schema 1 reading of the expected session; a malformed "breaker"
  // only leaves its two values unknown.
  static std::optional<EgressScopeSnapshot> parse(const nlohmann::ordered_json& traffic,
                                                  std::string_view expectedSessionId);
  // The same scope id, outbound tag and session.
  bool sameScope(const std::optional<EgressScopeSnapshot>& other) const;
  // Same scope and more bytes received than `previous`.
  bool advancedSince(const std::optional<EgressScopeSnapshot>& previous) const;

  bool operator==(const EgressScopeSnapshot&) const = default;
};

// Whether a failed probe is excused because the tunnel demonstrably carried traffic since the last
// reading; at most 10 times in a row, and never while the breaker says unhealthy.
bool trafficVeto(int vetoCount, const std::optional<EgressScopeSnapshot>& current,
                 const std::optional<EgressScopeSnapshot>& previous);
// "unknown", or "closed"/"open" + "_" + the failure streak or "na".
std::string breakerLabel(const std::optional<EgressScopeSnapshot>& snapshot);
// What the breaker's failure streaks say about the outbound: after the probe (current), before it
// (previous) and at the last counted failure (baseline).
BreakerEvidence breakerEvidence(const std::optional<EgressScopeSnapshot>& current,
                                const std::optional<EgressScopeSnapshot>& previous,
                                const std::optional<EgressScopeSnapshot>& baseline);
// "ok", "failed_<detail>" or "unavailable_<detail>".
std::string probeStatusLabel(const TunnelProbeOutcome& outcome);

// "PLOMTAR_TEST" equals "true"; read once per process.
bool isTestEnvironment();
// The in-tunnel probe's outcome in the test environment, decided before any attempt.
TunnelProbeOutcome testEnvironmentProbeOutcome();
// The in-tunnel probe through the session's local HTTP port; in the test environment it is
// decided at once, without network use.
QCoro::Task<TunnelProbeOutcome> runInTunnelLivenessProbe(std::optional<int> localHttpPort, Clock& clock = Clock::system());

}  // namespace kq
