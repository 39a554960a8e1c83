/*
 * Clears a session's lane split state, moves its plan to another node, and checks its pin against
 * a set of durable pools.
 */
#include "client/connection/lane_state.h"

namespace kq {

bool LaneState::reset() {
  // Read before the clearing below; a pin without a pool key yields false.
  const bool heldPin = pinned && poolKey.has_value();
  plan.reset();
  pinned = false;
  poolKey.reset();
  lanesPoolId.reset();
  entryNode.reset();
  dedicatedNode.reset();
  splitActive = false;
  return heldPin;
}

void LaneState::replaceNode(const ServerNode& entry, const ServerNode& node) {
  if (!plan) return;
  entryNode = entry;
  plan = LaneSplitPlan::withNode(*plan, node);
}

bool isDurablyPinnedEntryMember(const LaneState& state, const std::set<std::string>& durablyPinnedPools) {
  return state.pinned && state.poolKey && durablyPinnedPools.contains(*state.poolKey);
}

}  // namespace kq
