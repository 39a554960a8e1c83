#pragma once
// What the test panel holds of the telemetry it took: how often each event's `field` (its
// "event_id", a flow's "flow_id") occurs among the events of every payload kept once.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kq::test {

inline std::map<std::string, int> heldIds(const nlohmann::ordered_json& payloads, const char* field) {
  std::map<std::string, int> ids;
  for (const auto& [id, payload] : payloads.items())
    for (const auto& event : payload["events"]) ++ids[event.value(field, "")];
  return ids;
}

}  // namespace kq::test
