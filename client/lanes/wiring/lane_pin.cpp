/*
 * Binds a lane state to the nodes and plan of a connect in one of two ways: a durable pin is
 * updated in place, or the state is reset and filled afresh, with pinning as the last step.
 */
#include "client/lanes/wiring/lane_pin.h"

#include "client/lanes/entry_pool.h"

namespace kq {

void bindLaneConnect(LaneState& state, EntryPool& pool, const ServerNode& dedicatedLaneNode,
                     const ServerNode& sessionNode, const std::optional<std::string>& poolId, bool pinRequested,
                     const std::optional<LaneSplitPlan>& plan) {
  if (pinRequested && plan && poolId && state.poolKey == poolId &&
      isDurablyPinnedEntryMember(state, pool.laneSplitPools())) {
    state.plan = *plan;
    state.entryNode = dedicatedLaneNode;
    state.dedicatedNode = dedicatedLaneNode;
    state.splitActive = true;
    return;
  }
  // Copied before reset(), so the withdrawal below does not depend on what reset() leaves in
  // poolKey.
  const std::optional<std::string> heldPool = state.pinned ? state.poolKey : std::nullopt;
  if (state.reset() && heldPool) pool.withdrawPoolKeys(*heldPool);
  if (!plan) return;
  state.plan = *plan;
  state.poolKey = poolId;
  state.entryNode = dedicatedLaneNode;
  state.dedicatedNode = dedicatedLaneNode;
  state.splitActive = true;
  if (pinRequested && poolId) state.pinned = pool.pinLaneEntries(sessionNode, dedicatedLaneNode, plan->node);
}

}  // namespace kq
