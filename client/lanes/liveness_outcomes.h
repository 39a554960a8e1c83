#pragma once
// The outcomes of the two liveness probes of a running session: the fresh-egress probe through the
// core's ping (below) and the in-tunnel probe through the session's local HTTP listener
// (`TunnelProbeOutcome`, a foundation record).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/records/route_records.h"

namespace kq {

// The fresh-egress probe read from the core's ping verdict.
struct LivenessProbeOutcome {
  bool ok = false;
  bool inconclusive = false;
  // "target_unreachable", "transport_failed", "unknown", "config", "probe_inconclusive" or a kind
  // the core reports.
  std::optional<std::string> failureKind;
  std::optional<std::int64_t> returnedMs;
  std::optional<std::string> failureStage;

  bool operator==(const LivenessProbeOutcome&) const = default;
};

// The fresh-egress verdict of a ping's map form (or a JSON text of one). What cannot be read is
// inconclusive ("probe_inconclusive"); a failure the core names only by its error, before any
// stage, is the configuration's ("config" at the stage "build"); a degraded path or an unreachable
// target is inconclusive.
LivenessProbeOutcome parseLivenessResult(const std::optional<nlohmann::ordered_json>& value);

// A failure that does not prove the node unreachable: inconclusive, or failed at a stage after the
// connection to the node was made.
bool isRetryableProbeFailure(const LivenessProbeOutcome& verdict);

}  // namespace kq
