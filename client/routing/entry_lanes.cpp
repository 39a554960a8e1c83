#include "client/routing/entry_lanes.h"

#include "client/foundation/log/app_log.h"

namespace kq {

EntryLanes& EntryLanes::instance() {
  static LaneReasonLog log;
  return log;
}

void LaneReasonLog::recordReason(const std::string& code, const std::optional<std::string>& poolId,
                                 const nlohmann::ordered_json& details) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back({code, poolId, details});
  }
  appLog("[EntryLanes] " + code + " pool=" + poolId.value_or("-"));
}

std::vector<LaneReasonLog::Entry> LaneReasonLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace kq
