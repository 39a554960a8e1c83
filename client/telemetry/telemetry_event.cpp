/*
 * Maps event types to their wire names and default levels, and writes an event as JSON in a full
 * and a compact form. Both forms share the name table and the rule for empty data, but treat a
 * missing level differently.
 */
#include "client/telemetry/telemetry_event.h"

#include <array>
#include <utility>

namespace kq {
namespace {

// Read in both directions, by wireName and eventTypeFromWire, so the names must stay unique. A new
// EventType needs a row here and a larger array size.
constexpr std::array<std::pair<EventType, std::string_view>, 7> kTypes{{
    {EventType::certPinningFailed, "cert_pinning_failed"},
    {EventType::connectionSessionStart, "connection_session_start"},
    {EventType::connectionSessionConnected, "connection_session_connected"},
    {EventType::connectionSessionFailed, "connection_session_failed"},
    {EventType::connectionSessionEnded, "connection_session_ended"},
    {EventType::laneRules, "lane_rules"},
    {EventType::operationalError, "operational_error"},
}};

// Null, a non-object value and an empty object all count as no data, and the key is then left out.
bool hasData(const nlohmann::ordered_json& data) { return data.is_object() && !data.empty(); }

}  // namespace

std::string_view wireName(EventType type) {
  for (const auto& [t, name] : kTypes)
    if (t == type) return name;
  return "operational_error";
}

std::optional<EventType> eventTypeFromWire(std::string_view name) {
  for (const auto& [t, wire] : kTypes)
    if (wire == name) return t;
  return std::nullopt;
}

EventLevel defaultLevel(EventType type) {
  switch (type) {
    case EventType::certPinningFailed:
    case EventType::connectionSessionFailed:
      return EventLevel::warning;
    default:
      return EventLevel::info;
  }
}

nlohmann::ordered_json TelemetryEvent::toJson() const {
  // ordered_json keeps insertion order, so the order of these statements is the key order of the
  // output.
  nlohmann::ordered_json out{{"event_id", eventId},
                             {"device_id", deviceId},
                             {"event_type", wireName(eventType)},
                             {"event_level", enumWire(level())},
                             {"timestamp", timestamp}};
  if (hasData(eventData)) out["event_data"] = eventData;
  if (!traceId.empty()) out["trace_id"] = traceId;
  if (eventSequence) out["event_sequence"] = *eventSequence;
  if (userId) out["user_id"] = *userId;
  if (isRealtime) out["is_realtime"] = true;
  return out;
}

nlohmann::ordered_json TelemetryEvent::toCompactJson() const {
  nlohmann::ordered_json out{{"event_id", eventId}, {"event_type", wireName(eventType)}, {"timestamp", timestamp}};
  if (eventSequence) out["event_sequence"] = *eventSequence;
  // Tests the stored level, not level(): a certPinningFailed event with no level given is
  // "warning" in the full form but has no event_level here.
  if (eventLevel) out["event_level"] = enumWire(*eventLevel);
  if (hasData(eventData)) out["event_data"] = eventData;
  if (!traceId.empty()) out["trace_id"] = traceId;
  return out;
}

}  // namespace kq
