/*
 * Keeps, for each of two lanes, a record of swaps and counters and a separate memo of its last
 * binding. Swaps are gated and booked by recordSwap, while noteSwapped stamps a completed one and
 * clears the lane's counters. Both the suppression flags and the swap stamps feed the flow
 * breaker, which evaluate calls. A reset folds the current reason counts into history or drops it,
 * then restarts everything but the memos and the active and rule set flags.
 */
#include "client/connection/lane_status_registry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "client/nodes/model/server_node.h"

namespace kq {

std::string nodeEndpointKey(const ServerNode& node) { return node.server() + "|" + std::to_string(node.port()); }

void LaneStatusRegistry::LaneRecord::resetCounters() {
  counters.clear();
  failureTimes.clear();
}

void LaneStatusRegistry::reset(std::optional<Time> time, bool keepHistory) {
  if (keepHistory) {
    for (const auto& [reason, count] : currentCounts_) {
      auto& kept = retainedHistory_[reason];
      // Saturates instead of overflowing: with kept at max - 3 and count 5, max is stored. The
      // count > 0 test keeps max - count itself in range.
      kept = count > 0 && kept > std::numeric_limits<std::int64_t>::max() - count ? std::numeric_limits<std::int64_t>::max()
                                                                                 : kept + count;
    }
    if (retainedHistory_.size() > kHistoryLimit) {
      // Drop the smallest counts; among equal counts the later reasons go first, so the result
      // does not depend on the order the counts were made in.
      std::vector<std::pair<std::string, std::int64_t>> entries(retainedHistory_.begin(), retainedHistory_.end());
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      entries.resize(kHistoryLimit);
      retainedHistory_ = std::map<std::string, std::int64_t>(entries.begin(), entries.end());
    }
  } else {
    retainedHistory_.clear();
  }
  for (auto& record : lanes_) record = LaneRecord{};
  currentCounts_.clear();
  previousCounts_.clear();
  counter_ = 0;
  resetAt_ = time;
  flows_.restart(time);
}

bool LaneStatusRegistry::rememberBinding(EntryLaneKind kind, const std::optional<std::string>& endpointKey,
                                         const std::string& nodeKey) {
  auto& memo = bindings_[enumPosition(kind)];
  BindingMemo next{endpointKey, nodeKey};
  // An empty memo equals no binding, so the first call for a lane stores and returns true.
  if (memo == next) return false;
  memo = std::move(next);
  return true;
}

bool LaneStatusRegistry::bindingUnchanged(EntryLaneKind kind, const std::optional<std::string>& endpointKey,
                                          const std::string& nodeKey) {
  auto& memo = bindings_[enumPosition(kind)];
  if (memo == BindingMemo{endpointKey, nodeKey}) return true;
  // Once forgotten, the next rememberBinding returns true even for the keys held before.
  memo.reset();
  return false;
}

void LaneStatusRegistry::noteSwapped(EntryLaneKind kind, Time time) {
  auto& record = lane(kind);
  record.swappedAt = time;
  // Swap times and suppression stay, so a completed swap does not lift a suppression.
  record.resetCounters();
  flows_.markSwapped(kind, time);
}

std::optional<LaneMonitorTick> LaneStatusRegistry::evaluate(std::string_view dedicatedStatus, Time now,
                                                            std::string_view publicStatus, std::string_view flowsText) {
  LaneFlowBreaker::LaneContext context{{isSuppressed(EntryLaneKind::dedicated), isSuppressed(EntryLaneKind::public_)},
                                       ruleSetMatchesNode_};
  return flows_.evaluate(dedicatedStatus, now, publicStatus, flowsText, context);
}

bool LaneStatusRegistry::swapAllowed(EntryLaneKind kind, Time time) const {
  const auto& record = lane(kind);
  return !record.suppressed && (!record.lastSwapAt || time - *record.lastSwapAt >= kSwapInterval);
}

bool LaneStatusRegistry::recordSwap(EntryLaneKind kind, Time time, bool force, LaneSwapKind swapKind) {
  auto& record = lane(kind);
  if (record.suppressed) return false;
  // Force skips the interval only; the suppression test above still refuses.
  if (!force && !swapAllowed(kind, time)) return false;
  record.lastSwapAt = time;
  // Pruned before counting. A swap exactly 600 seconds old still counts, one of 601 does not.
  std::erase_if(record.disruptiveSwapTimes, [&](Time t) { return time - t > kDisruptiveWindow; });
  if (swapKind == LaneSwapKind::disruptive) record.disruptiveSwapTimes.push_back(time);
  if (record.disruptiveSwapTimes.size() >= kSuppressAfter) record.suppressed = true;
  return true;
}

}  // namespace kq
