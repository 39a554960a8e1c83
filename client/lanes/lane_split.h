#pragma once
// Whether a connect to a node splits into a dedicated and a public lane: the readiness of the
// node's pool, then the local conditions (chain, protocol, core capabilities, TUN bypass). Every
// outcome is reported under its lane reason code.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/records/core_records.h"
#include "client/lanes/entry_address.h"
#include "client/routing/lane_types.h"

namespace kq {

class EntryLanes;
class EntryPool;

struct LaneSplitReadiness {
  std::optional<std::string> pool;
  std::optional<EntryAddress> dedicated;
  std::optional<EntryAddress> public_;
  std::vector<LaneDownloadRule> downloadRules;
  std::optional<std::string> reason;
};

// Only "split_on" carries a node and a plan.
struct LaneSplitDecision {
  std::optional<ServerNode> dedicatedNode;
  std::optional<LaneSplitPlan> plan;
  std::optional<std::string> reason;
};

struct LaneSplitInputs {
  // None outside TUN mode; else whether the tunnel's bypass accepts the public node's entry.
  std::function<bool(const ServerNode& node)> tunBypassCheck;
  bool chainActive = false;
  std::optional<LaneSplitCapability> capability;
  bool laneSwapBound = false;
  // Present when the core reports a valid routing capability; regex support counts distinct
  // regex rules.
  std::optional<bool> routingRegexSupported;
};

LaneSplitReadiness laneSplitReadiness(EntryPool& pool, const ServerNode& node, EntryLanes& lanes);
std::optional<LaneSplitCapability> laneSplitCapability(const nlohmann::ordered_json& capabilities);
bool supportsLaneSplitProtocol(const ServerNode& node);
// The entry a node is probed through outside a session: its dedicated lane's when its protocol
// can be split and the pool offers one, else the pool's active entry; none outside every pool.
std::optional<EntryAddress> probeEntryForNode(EntryPool& pool, const ServerNode& node);
LaneSplitDecision laneSplitPlan(const LaneSplitInputs& inputs, const ServerNode& node, const LaneSplitReadiness& readiness,
                                EntryLanes& lanes);

}  // namespace kq
