#pragma once
// Small records of routing entries, entry candidates and the in-tunnel probe.
#include <cstdint>
#include <optional>
#include <string>

#include "client/foundation/enums/lane_enums.h"
#include "client/foundation/enums/routing_enums.h"
#include "client/foundation/records/value_hash.h"

namespace kq {

// One routing entry: "<kind name>(<value>)".
struct RoutingEntry {
  RoutingEntryKind kind = RoutingEntryKind::domain;
  std::string value;

  std::string toString() const { return std::string(enumName(kind)) + "(" + value + ")"; }
};

// An entry endpoint of a lane. Derived candidate types compare by these four fields only.
struct EntryCandidate {
  std::string host;
  int port = 0;
  int priority = 0;
  bool canary = false;

  std::string toString() const {
    return "EntryCandidate(" + host + ":" + std::to_string(port) + ",p=" + std::to_string(priority) +
           (canary ? ",canary" : "") + ")";
  }
  bool operator==(const EntryCandidate& o) const {
    return host == o.host && port == o.port && priority == o.priority && canary == o.canary;
  }
  std::size_t hashCode() const { return hashFields(host, port, priority, canary); }
};

// The verdict of the in-tunnel liveness probe; its text is the reason the probe log lines show
// ("status_204", "gateway_502", "no_port", "timeout" ...).
struct TunnelProbeOutcome {
  TunnelProbeResult result = TunnelProbeResult::unavailable;
  std::string detail;
  // From before the first attempt to the end of the last; none when decided before any attempt.
  std::optional<std::int64_t> elapsedMs;

  std::string toString() const {
    switch (result) {
      case TunnelProbeResult::ok: return "ok";
      case TunnelProbeResult::failed: return "failed_" + detail;
      case TunnelProbeResult::unavailable: break;
    }
    return "unavailable_" + detail;
  }
  bool operator==(const TunnelProbeOutcome&) const = default;
};

}  // namespace kq

KQ_VALUE_HASH(kq::EntryCandidate);
