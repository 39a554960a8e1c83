#pragma once
// The lane split state of a running session: the plan the core was started with, the entry-pool
// pin it holds and the nodes the two lanes were split over, plus the lane pool rebinds a lane swap
// left awaiting confirmation. UI thread only.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "client/foundation/enums/lane_enums.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/lane_types.h"

namespace kq {

// A member of an entry pool: where a lane enters.
struct LanePoolMember {
  std::string address;
  int port = 0;
  // The address, "|", the port: the key the swap bookkeeping uses.
  std::string key() const { return address + "|" + std::to_string(port); }
  bool operator==(const LanePoolMember&) const = default;
};

struct LaneState {
  std::optional<LaneSplitPlan> plan;
  bool pinned = false;
  std::optional<std::string> poolKey;  // the entry-pool pin held, when pinned
  std::optional<std::string> lanesPoolId;
  std::optional<ServerNode> entryNode;
  std::optional<ServerNode> dedicatedNode;
  bool splitActive = false;

  // Clears the plan, the pin, the split fields and the flag; true when a pin was held, which the
  // caller releases in the entry pool.
  bool reset();
  // With a plan: records the entry node and carries the plan over to the new node.
  void replaceNode(const ServerNode& entry, const ServerNode& node);
};

// Pinned, and its pool key is one of the entry pool's durably pinned pools.
bool isDurablyPinnedEntryMember(const LaneState& state, const std::set<std::string>& durablyPinnedPools);

// The pool rebinds a lane swap asked for, confirmed by the next committed switch.
struct PendingLaneSwap {
  std::string key;
  std::map<EntryLaneKind, LanePoolMember> members;
};

}  // namespace kq
