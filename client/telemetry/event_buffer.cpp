/*
 * Keeps events in insertion order under their ids and picks which one must go when the buffer is
 * full. The buffer does not enforce the cap itself: a caller asks pruneEventBuffer for a victim,
 * removes it, and then puts the new event.
 */
#include "client/telemetry/event_buffer.h"

#include <algorithm>

namespace kq {

std::string eventLevelOf(const nlohmann::ordered_json& event) {
  auto it = event.find("event_type");
  return it != event.end() && it->is_string() && *it == "operational_error" ? "error" : "other";
}

bool EventBuffer::contains(const std::string& id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
}

void EventBuffer::put(const std::string& id, nlohmann::ordered_json event) {
  for (auto& entry : entries_) {
    if (entry.first == id) {
      entry.second = std::move(event);
      return;
    }
  }
  entries_.emplace_back(id, std::move(event));
}

// An id that is not held leaves the buffer unchanged.
void EventBuffer::remove(const std::string& id) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; }),
                 entries_.end());
}

std::optional<std::string> pruneEventBuffer(const EventBuffer& buffer, const std::string& arrivingLevel) {
  if (buffer.size() < kEventBufferCap) return std::nullopt;
  const auto& entries = buffer.entries();
  const std::size_t sameLevel = std::count_if(entries.begin(), entries.end(),
                                              [&](const auto& e) { return eventLevelOf(e.second) == arrivingLevel; });
  const std::size_t reserve = arrivingLevel == "error" ? kErrorLevelReserve : kOtherLevelReserve;
  // A level still under its reserve takes room from the other one; otherwise it pays with its own.
  // With 200 "error" and 56 "other" events, an arriving "other" is under 96, so an "error" event
  // goes.
  const std::string victimLevel = sameLevel < reserve ? (arrivingLevel == "error" ? "other" : "error") : arrivingLevel;
  std::optional<std::string> firstOfLevel;
  for (const auto& [id, event] : entries) {
    if (eventLevelOf(event) != victimLevel) continue;
    auto type = event.find("event_type");
    if (type != event.end() && type->is_string() &&
        (*type == "connection_session_start" || *type == "connection_session_connected"))
      return id;
    // Remembers the oldest event of the level, but the scan goes on, since a later session start
    // or connected event is preferred.
    if (!firstOfLevel) firstOfLevel = id;
  }
  return firstOfLevel ? firstOfLevel : std::optional<std::string>(entries.front().first);
}

}  // namespace kq
