#pragma once
// The compact core configuration document and its sections. The pure section builders are static;
// the operations that report to the entry lanes take them from the instance.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/entry_lanes.h"
#include "client/routing/lane_types.h"
#include "client/routing/proxy_config_inputs.h"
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
  ProxyConfig(EntryLanes& lanes, const ProxyConfigEnvironment& environment);
  static ProxyConfig& instance();

  // The compact core configuration document as JSON text, assembled on a worker thread named
  // "proxy-config-build". Fails with the first error of the assembly, unchanged.
  QCoro::Task<std::string> buildProxyConfig(ProxyConfigInputs inputs) const;
  // The document object: "L", "D", "I", "O", "R", "P", then "rule_sets", "observability",
  // "h2_profiles", "tls_clienthello_specs" when they apply. Runs on the worker.
  nlohmann::ordered_json assemble(const ProxyConfigInputs& inputs, const std::vector<std::string>& apiDns,
                                  std::chrono::system_clock::time_point now) const;
  // The custom DNS servers when there are any, else the airport's dns_list.
  std::vector<std::string> apiDnsServers() const;

  static nlohmann::ordered_json buildDns(bool allowIntranetDns, const std::vector<std::string>& apiDns, RouteMode routeMode,
                                         const RoutingRuleLists* airportRules);
  static nlohmann::ordered_json buildInbounds(bool socksEnabled, int httpPort, const LanExposure* lanExposure,
                                              bool mixedInboundSupported, int socksPort);
  static nlohmann::ordered_json buildPolicy();
  // StateError on the first routing reference to an outbound that is not registered.
  static void validateOutboundTags(const nlohmann::ordered_json& document);

  static std::optional<std::string> coreTlsClientHelloSpecs(const SubscriptionSummary& summary);
  static std::optional<std::string> coreH2Profiles(const SubscriptionSummary& summary);
  // The core capabilities hold "mixed_inbound_supported": true.
  static bool mixedInboundSupported(const nlohmann::ordered_json& capabilities);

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
  // The core outbound of a node with its IP strategy, as the probes send it; StateError when it has
  // none.
  static nlohmann::ordered_json outboundForNode(const ServerNode& node);

 private:
  [[noreturn]] void failLaneWithChain() const;

  EntryLanes& lanes_;
  const ProxyConfigEnvironment& environment_;
};

// Profile texts from the panel: a text trimmed (none when empty or "{}"), an empty object none, any
// other value JSON-encoded.
std::optional<std::string> normalizeTlsClientHelloSpecs(const nlohmann::ordered_json& value);
std::optional<std::string> normalizeH2Profiles(const nlohmann::ordered_json& value);

}  // namespace kq
