#pragma once
// The compact core configuration document and its sections. The pure section builders are static;
// the operations that report to the entry lanes take them from the instance.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/nodes/server_node.h"
#include "client/routing/entry_lanes.h"
#include "client/routing/lane_types.h"
#include "client/routing/regex_budget.h"
#include "client/routing/routing_inputs.h"

namespace kq {

// The routing section's only failure: regexp rules the core cannot take (over budget, or no regex
// support at all).
using RoutingRegexError = RoutingRegexCapabilityException;

// True when the node may serve as either hop of a two-hop TCP chain.
bool isChainSafeTcpOutbound(const ServerNode& node);

class ProxyConfig {
 public:
  explicit ProxyConfig(EntryLanes& lanes);
  static ProxyConfig& instance();

  // [p0, chain-entry, p2, d0, x0] without the entries that do not apply. StateError for an
  // unsupported node, a chain that is not chain-safe, or a lane plan together with a chained exit.
  nlohmann::ordered_json buildOutbounds(const ServerNode& node, const ServerNode* chainExit,
                                        const LaneSplitPlan* laneSplit) const;

  // The routing section {"ds", "rl"}: user rule subscriptions, airport block rules, private ranges,
  // CN direct, airport direct, lane rules, airport proxy, ads and the final rule (global mode keeps
  // block, private, lanes and final). Raises RoutingRegexError.
  nlohmann::ordered_json buildRouting(bool blockUdp, bool adsBlock, const LaneSplitPlan* lanePlan, RouteMode routeMode,
                                      const RoutingCapability& routingCapability, const RoutingRuleLists* airportRules,
                                      const std::vector<RuleSubscriptionSnapshotItem>* userRuleGroups) const;

  // The download-lane rules of a plan: one "ext:lane-dl" rule when its rule set is installed, else
  // the inline rules grouped by the ports "80", "443" and "80,443".
  nlohmann::ordered_json downloadLaneRules(const LaneSplitPlan* lanePlan, bool regexSupported) const;
  static nlohmann::ordered_json laneIpRules(const LaneSplitPlan* lanePlan);
  static nlohmann::ordered_json probeHostRules(const nlohmann::ordered_json& downloadRules,
                                               const nlohmann::ordered_json& laneIpRules);
  // Trims a download rule's "do" list; none when nothing of it is left.
  static std::optional<nlohmann::ordered_json> trimDownloadRule(RegexBudget& budget, const nlohmann::ordered_json& rule,
                                                                RegexTrimStats& stats);

  // Domain strategy and socket-option defaults of one node outbound, in place; returns it.
  static nlohmann::ordered_json& finishOutbound(const ServerNode& node, nlohmann::ordered_json& outbound);
  // Writes "ds" (UseIPv4, PreferIPv4, UseIPv6, PreferIPv6) into "s" from the node's IP version.
  static void applyIpStrategy(const ServerNode& node, nlohmann::ordered_json& outbound);

 private:
  [[noreturn]] void failLaneWithChain() const;

  EntryLanes& lanes_;
};

}  // namespace kq
