#pragma once
// The lane state of a lane split connect (or node switch) bound to the entry pool: the entries the
// core actually dials become the current entries of the pool's two lane keys, so rotation,
// failback and the lane health tick start from what the core uses. UI thread only.
#include <optional>
#include <string>

#include "client/connection/lane_state.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/lane_types.h"

namespace kq {

class EntryPool;

// A pin that is already durable for the same pool is kept and only moves to the new nodes and
// plan; anything else resets the state (releasing an earlier pin) and, with a plan, binds it anew,
// pinning when asked to and a pool is named. The plan's node is the public lane's node.
void bindLaneConnect(LaneState& state, EntryPool& pool, const ServerNode& dedicatedLaneNode,
                     const ServerNode& sessionNode, const std::optional<std::string>& poolId, bool pinRequested,
                     const std::optional<LaneSplitPlan>& plan);

}  // namespace kq
