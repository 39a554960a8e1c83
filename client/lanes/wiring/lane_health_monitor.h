#pragma once
// The lane health tick of a lane split session and its per-signal decision: every 5 s the core's
// traffic and flows of the two lane outbounds go through the flow breaker; each lane signal moves
// the failing lane to its next member (or collapses it onto the other lane's node) with the core's
// in-place outbound swap, and only a swap whose outcome the core cannot tell ends in a reconnect.
// It sits above the connection service and the entry pool and fills the service's tick hook.
// UI thread only.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/lane_signal_step.h"
#include "client/lanes/entry_address.h"
#include "client/lanes/lane_flow_breaker.h"
#include "client/nodes/model/server_node.h"

namespace kq {

class EntryLanes;
class EntryPool;
class MirdCore;

class LaneHealthMonitor {
 public:
  static constexpr std::int64_t kFlowLimit = 200;

  LaneHealthMonitor(MirdCore& mird, EntryPool& pool, EntryLanes& lanes);
  LaneHealthMonitor(const LaneHealthMonitor&) = delete;
  LaneHealthMonitor& operator=(const LaneHealthMonitor&) = delete;

  // Points the service's tick, lane pin and failback hooks at this monitor.
  void install();

  // One tick of the monitor started under `generation`; a tick of a stopped or restarted monitor
  // does nothing.
  QCoro::Task<void> tick(std::int64_t generation);
  // What one lane signal leads to; the caller holds the lifecycle lock.
  QCoro::Task<LaneDecisionOutcome> decideLaneSignal(ServerNode node, LaneSignal signal, std::int64_t session);
  // The one reconnect after a swap of unknown outcome, once no lifecycle operation runs; dropped
  // when the user connected or disconnected meanwhile.
  QCoro::Task<void> reconnectAfterUnknownSwap(ServerNode node, std::int64_t session);

  // After a good liveness probe of a lane split session: the lanes' failback probe, its members
  // kept pending per lane, and the in-place swaps of those that may move now.
  QCoro::Task<void> failbackAfterLiveness(ServerNode node);
  // What the lanes' failback swaps settled (swapped, already on the member, or dropped); a lane
  // left out stays pending.
  struct LaneContext {
    std::int64_t generation = 0;
    std::string nodeKey;
    std::optional<std::string> sessionId;
  };
  QCoro::Task<std::set<EntryLaneKind>> applyLaneFailbacks(ServerNode node, std::map<EntryLaneKind, EntryAddress> members,
                                                          LaneContext context);
  // The members each lane still fails back to, for the lane split pool they were chosen in.
  struct PendingLaneFailback {
    std::string poolId;
    std::map<EntryLaneKind, EntryAddress> lanes;
  };
  const std::optional<PendingLaneFailback>& pendingFailback() const { return pendingFailback_; }
  // A lane entry that failed elsewhere: when it is the lane's pending failback member, the lane
  // stays on the member it dials and the pending member (and its rejection count) goes.
  void clearPendingLaneEntry(const ServerNode& node, EntryLaneKind lane, const std::optional<EntryAddress>& entry);

  // The collapse a lane's refused swap was latched on, per lane.
  const std::optional<LaneMark>& mark(EntryLaneKind lane) const { return marks_[enumPosition(lane)]; }
  // Members whose host a TUN session cannot bypass.
  const std::set<std::string>& unsupportedMembers() const { return unsupportedMembers_; }

 private:
  // The session's node, the lane split active on it, the monitor neither disabled nor stuck.
  bool splitActive() const;
  std::optional<ServerNode> sessionNode() const;
  // The node a lane dials now, and what it would dial through the lane's member of the pool's
  // current split (none without a member).
  ServerNode laneNode(const ServerNode& node, EntryLaneKind lane) const;
  std::optional<EntryAddress> laneMember(const ServerNode& node, EntryLaneKind lane) const;
  LaneMark targetOf(const ServerNode& node, EntryLaneKind lane) const;
  // The lane's outbound with the dedicated lane on `dedicated` and the public one on `publicNode`.
  std::optional<nlohmann::ordered_json> laneOutbound(EntryLaneKind lane, const ServerNode& dedicated,
                                                     const ServerNode& publicNode) const;
  void record(const std::string& code, const nlohmann::ordered_json& extras = nlohmann::ordered_json::object()) const;
  void telemetryGap(const std::string& reason);
  void stopMonitor();
  LaneContext captureContext() const;
  bool contextValid(const LaneContext& context) const;
  // The pool's current member for the lane goes back to the one the lane dials.
  void keepLaneOnCurrentMember(const ServerNode& node, EntryLaneKind lane);
  QCoro::Task<void> decideAll(std::int64_t generation, ServerNode node, std::vector<LaneSignal> signals,
                              std::int64_t session);

  MirdCore& mird_;
  EntryPool& pool_;
  EntryLanes& lanes_;
  std::array<std::optional<LaneMark>, 2> marks_;
  std::set<std::string> unsupportedMembers_;
  std::optional<PendingLaneFailback> pendingFailback_;
  std::uint64_t pendingSerial_ = 0;  // tells the pending failback an apply started with from a newer one
  std::map<EntryLaneKind, std::pair<std::string, int>> swapRejections_;  // member key, rejections in a row
};

}  // namespace kq
