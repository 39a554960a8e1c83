#pragma once
// The records the connect policy and the routing hot reload of the connection service exchange
// with the entry pool, the lane-rules scheduler and the routing section builder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/lane_rules_candidate.h"
#include "client/routing/lane_types.h"
#include "client/routing/routing_inputs.h"

namespace kq {

class RoutingRules;

// The classification of one failed entry attempt, as the entry pool's attempt sample keeps it.
struct EntryAttemptFailure {
  std::string stage;
  std::string reason;
  std::string scope;
  // {"stage", "reason", "scope"} in this order.
  nlohmann::ordered_json toJson() const;
  bool operator==(const EntryAttemptFailure&) const = default;
};

// A connect that failed, as the entry pool records it (its classification is the pool's).
struct EntryAttempt {
  std::int64_t elapsedMs = 0;
  std::string attemptId;
  std::optional<std::string> failureText;
  std::string tunnelMode;  // "tun", "system_proxy" or "proxy_only"
  std::string outcome;     // "connect_failed"
  std::optional<ServerNode> effectiveNode;
  std::optional<std::string> coreVersion;
  std::optional<ServerNode> requestedNode;
};

// The airport's routing-rules pack; null when there is none.
using RoutingRulesPack = std::shared_ptr<const RoutingRuleLists>;

// What the routing section of a hot reload is built from.
struct RoutingSectionRequest {
  bool blockUdp = false;
  bool ruleMode = false;
  const LaneSplitPlan* plan = nullptr;
  RouteMode routeMode = RouteMode::rule;
  RoutingCapability capability;
  const RoutingRuleLists* rules = nullptr;
  const std::vector<RuleSubscriptionSnapshotItem>* subscriptions = nullptr;
};

}  // namespace kq
