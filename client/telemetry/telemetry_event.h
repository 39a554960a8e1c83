#pragma once
// One recorded telemetry event and the enum of its type (its level is the shared `EventLevel`).
// An event does not change after it is built; its JSON forms are the full record and the compact
// map that uploads carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/telemetry_enums.h"

namespace kq {

enum class EventType {
  certPinningFailed,
  connectionSessionStart,
  connectionSessionConnected,
  connectionSessionFailed,
  connectionSessionEnded,
  laneRules,
  operationalError,
};

std::string_view wireName(EventType type);
std::optional<EventType> eventTypeFromWire(std::string_view name);
// A failed pin or session warns; everything else informs (operational errors are recorded with an
// explicit warning level).
EventLevel defaultLevel(EventType type);

struct TelemetryEvent {
  std::string eventId;
  std::optional<std::int64_t> eventSequence;
  std::string deviceId;
  EventType eventType = EventType::operationalError;
  std::optional<EventLevel> eventLevel;
  std::int64_t timestamp = 0;  // Unix seconds
  nlohmann::ordered_json eventData = nlohmann::ordered_json::object();
  std::string traceId;
  std::optional<std::string> userId;
  bool isRealtime = false;

  EventLevel level() const { return eventLevel.value_or(defaultLevel(eventType)); }
  // The full record.
  nlohmann::ordered_json toJson() const;
  // What an upload carries: no device or user id, the level only when it was given.
  nlohmann::ordered_json toCompactJson() const;
};

}  // namespace kq
