#pragma once
// The connection manager's per-lane health and member bookkeeping of a lane split session: what
// each lane is bound to, its swaps (with the suppression after repeated disruptive ones) and the
// reason counts that the lane telemetry reports. UI thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"
#include "client/lanes/lane_flow_breaker.h"

namespace kq {

class ServerNode;

// The server of a node, "|", its port.
std::string nodeEndpointKey(const ServerNode& node);

class LaneStatusRegistry {
 public:
  using Time = std::chrono::system_clock::time_point;
  // At most this many reason counts are carried over in the retained history.
  static constexpr std::size_t kHistoryLimit = 8192;
  // A disruptive swap counts toward suppression for this long; three of them suppress the lane.
  static constexpr std::chrono::seconds kDisruptiveWindow{600};
  static constexpr std::size_t kSuppressAfter = 3;
  // At most one swap per lane in this interval, unless forced.
  static constexpr std::chrono::seconds kSwapInterval{60};

  // What a lane was last seen bound to.
  struct BindingMemo {
    std::optional<std::string> endpointKey;
    std::string nodeKey;
    bool operator==(const BindingMemo&) const = default;
  };

  struct LaneRecord {
    std::optional<std::string> member;
    std::optional<std::string> candidate;
    std::optional<std::string> observedOutbound;
    std::optional<std::string> lastReason;
    std::map<std::string, bool> flags;
    std::map<std::string, std::int64_t> counters;
    std::vector<Time> failureTimes;
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    std::optional<Time> lastSwapAt;
    std::optional<Time> swappedAt;  // the last confirmed swap; counters count from here
    std::vector<Time> disruptiveSwapTimes;
    bool suppressed = false;

    void resetCounters();
  };

  LaneStatusRegistry() = default;

  LaneRecord& lane(EntryLaneKind kind) { return lanes_[enumPosition(kind)]; }
  const LaneRecord& lane(EntryLaneKind kind) const { return lanes_[enumPosition(kind)]; }

  // A new baseline at `time` (none: no baseline). With `keepHistory` the current reason counts are
  // added to the retained history, which keeps the 8192 largest; without it the history is
  // dropped. Lane records, the current and previous counts and the counter start over; the
  // binding memos stay, they describe the core's outbounds, not the baseline. The flow breaker
  // starts over, ignoring flows closed before the baseline.
  void reset(std::optional<Time> time, bool keepHistory);
  // The end of a session's monitoring: inactive, no baseline, no history.
  void resetForStatusMonitors() {
    active_ = false;
    reset(std::nullopt, false);
  }

  // False when the lane's memo already holds exactly these keys; else stores them.
  bool rememberBinding(EntryLaneKind kind, const std::optional<std::string>& endpointKey, const std::string& nodeKey);
  // True when the memo holds these keys; else the lane's memo is forgotten.
  bool bindingUnchanged(EntryLaneKind kind, const std::optional<std::string>& endpointKey, const std::string& nodeKey);
  const std::optional<BindingMemo>& binding(EntryLaneKind kind) const { return bindings_[enumPosition(kind)]; }

  // The swap went through at `time`: the lane's counters start over, and its flows so far belong
  // to the outbound it left.
  void noteSwapped(EntryLaneKind kind, Time time);

  // One lane health tick's detection over the core's two lane outbound statuses and recent flows;
  // none when the telemetry is missing or unreadable.
  std::optional<LaneMonitorTick> evaluate(std::string_view dedicatedStatus, Time now, std::string_view publicStatus,
                                          std::string_view flowsText);
  void resetSamples() { flows_.resetSamples(); }
  const LaneFlowBreaker& flows() const { return flows_; }
  // Whether the lane may swap at `time`: not suppressed, and no swap within the swap interval.
  bool swapAllowed(EntryLaneKind kind, Time time) const;
  // Books a swap; false (and nothing booked) when the lane is suppressed, or when not `force`d and
  // the swap interval refuses it.
  bool recordSwap(EntryLaneKind kind, Time time, bool force, LaneSwapKind swapKind);
  bool isSuppressed(EntryLaneKind kind) const { return lane(kind).suppressed; }

  // Reason counts of this baseline, of the one before and carried over from earlier ones.
  std::map<std::string, std::int64_t>& currentCounts() { return currentCounts_; }
  std::map<std::string, std::int64_t>& previousCounts() { return previousCounts_; }
  const std::map<std::string, std::int64_t>& retainedHistory() const { return retainedHistory_; }
  std::map<std::string, std::int64_t>& retainedHistory() { return retainedHistory_; }

  std::int64_t counter() const { return counter_; }
  void setCounter(std::int64_t value) { counter_ = value; }
  const std::optional<Time>& resetAt() const { return resetAt_; }
  bool active() const { return active_; }
  void setActive(bool active) { active_ = active; }
  // Whether the plan's lane rule set fits its node (recorded when the lane health tick starts).
  bool ruleSetMatchesNode() const { return ruleSetMatchesNode_; }
  void setRuleSetMatchesNode(bool matches) { ruleSetMatchesNode_ = matches; }

 private:
  std::array<LaneRecord, 2> lanes_;
  std::array<std::optional<BindingMemo>, 2> bindings_;
  LaneFlowBreaker flows_;
  std::map<std::string, std::int64_t> currentCounts_;
  std::map<std::string, std::int64_t> previousCounts_;
  std::map<std::string, std::int64_t> retainedHistory_;
  std::int64_t counter_ = 0;
  std::optional<Time> resetAt_;
  bool active_ = false;
  bool ruleSetMatchesNode_ = false;
};

}  // namespace kq
