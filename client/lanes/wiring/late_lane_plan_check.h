#pragma once
// Whether a lanes plan that arrived while connected is worth a reconnect: the same node connected
// again would now build a lane split with the plan's rule set, and nothing of the running session
// (a rule set of its own, a chain exit, an active policy bundle, a swap of unknown outcome, a
// failed egress switch) stands in the way. UI thread only.
#include <functional>

#include <nlohmann/json.hpp>

#include "client/lanes/lane_rules_digest.h"
#include "client/lanes/lane_split.h"
#include "client/nodes/model/server_node.h"

namespace kq {

class EntryLanes;
class EntryPool;
class MirdCore;
class ZuvavOroz;

// The lane split of a connect or an in-place switch to `node`, over the core's capability document.
LaneSplitDecision decideLaneSplit(EntryPool& pool, ZuvavOroz& core, EntryLanes& lanes, const ServerNode& node,
                                  const nlohmann::ordered_json& capabilities,
                                  std::function<bool(const ServerNode&)> tunBypassCheck, bool chainHostOwned);

struct LateLanePlanContext {
  MirdCore& mird;
  EntryPool& pool;
  EntryLanes& lanes;
  bool policyBundleActive = false;
};

// False on the first condition that fails; it raises nothing of its own.
bool lateLanePlanCheck(const LateLanePlanContext& context, const EntryLanesPlan& plan);

}  // namespace kq
