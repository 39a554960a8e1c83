#pragma once
// The bounded buffer of operational events not yet uploaded: at most 256 events, with a reserve
// per level (160 "error", 96 "other") so that a flood of one level cannot push out the other.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

inline constexpr std::size_t kEventBufferCap = 256;
inline constexpr std::size_t kErrorLevelReserve = 160;
inline constexpr std::size_t kOtherLevelReserve = 96;

// "error" for an "operational_error" event, "other" for everything else.
std::string eventLevelOf(const nlohmann::ordered_json& event);

// Insertion-ordered events by id; replacing an event keeps its place.
class EventBuffer {
 public:
  bool contains(const std::string& id) const;
  void put(const std::string& id, nlohmann::ordered_json event);
  void remove(const std::string& id);
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, nlohmann::ordered_json>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, nlohmann::ordered_json>> entries_;
};

// The id of the event to evict before an event of `arrivingLevel` is added, or none.
std::optional<std::string> pruneEventBuffer(const EventBuffer& buffer, const std::string& arrivingLevel);

}  // namespace kq
