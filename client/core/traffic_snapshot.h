#pragma once
// One snapshot of the local daemon's traffic counters: its time and, per outbound tag, the bytes
// carried so far. Decoded from the daemon's JSON document; other keys are ignored.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kq {

// Cumulative byte counts of one outbound tag; 0 when absent.
struct TrafficTagCounters {
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
  bool operator==(const TrafficTagCounters&) const = default;
};

struct TrafficSnapshot {
  std::int64_t snapshotAtUnix = 0;  // the daemon's time in Unix seconds; 0 when absent
  std::map<std::string, TrafficTagCounters> perTag;
  bool operator==(const TrafficSnapshot&) const = default;

  // FormatException when the text is not JSON, not an object ("TrafficSnapshot expected JSON
  // object, got <kind>"), or a known key holds a value of another type. Numbers are truncated to
  // integers (and held within the 64-bit range).
  static TrafficSnapshot decode(std::string_view text);
  static TrafficSnapshot fromJson(const nlohmann::ordered_json& value);
};

}  // namespace kq
