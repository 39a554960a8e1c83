#pragma once
// What the connect hands to the configuration build: one immutable record per build, copied to the
// build worker, plus what the build reads of other services on the calling thread.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/lane_types.h"
#include "client/routing/routing_inputs.h"

namespace kq {

// LAN exposure of the local listeners: present only with LAN sharing on and usable credentials.
struct LanExposure {
  std::string bindAddress = "0.0.0.0";
  std::string user;
  std::string pass;
};

struct ProxyConfigInputs {
  explicit ProxyConfigInputs(ServerNode effectiveNode) : node(std::move(effectiveNode)) {}

  ServerNode node;  // the effective proxy node
  std::optional<std::vector<RuleSubscriptionSnapshotItem>> userRuleGroups;
  std::optional<std::string> tlsClientHelloSpecs;
  int socksPort = 0;
  std::optional<RoutingRuleLists> airportRules;
  RoutingCapability routingCapability;
  RouteMode routeMode = RouteMode::rule;
  bool mixedInboundSupported = false;
  std::optional<LaneSplitPlan> lanePlan;
  std::optional<LaneRuleSetSource> laneRuleSet;
  std::optional<LaneIpSetSource> laneIpSet;
  std::optional<LanExposure> lanExposure;
  int httpPort = 0;
  std::optional<std::string> h2Profiles;
  bool socksEnabled = true;
  bool adsBlock = false;
  std::optional<std::string> connectionSessionId;
  std::optional<ServerNode> chainExit;
  bool chainExitCarriesUdp = false;
  bool allowIntranetDns = false;
};

// The subscription summary of the session cache: the core subscription record's two texts, a raw
// JSON object, or nothing cached.
struct CoreSubscriptionTexts {
  std::optional<std::string> tlsClientHelloSpecs;
  std::optional<std::string> h2Profiles;
};
using SubscriptionSummary = std::variant<std::monostate, CoreSubscriptionTexts, nlohmann::ordered_json>;

// What the build reads of the settings, the airport service and the clock (calling thread only).
class ProxyConfigEnvironment {
 public:
  virtual ~ProxyConfigEnvironment() = default;
  // Setting "settings_custom_dns_servers"; empty when unset.
  virtual std::vector<std::string> customDnsServers() const = 0;
  // dns_list of the current airport configuration; empty before one is loaded.
  virtual std::vector<std::string> airportDnsList() const = 0;
  virtual std::chrono::system_clock::time_point now() const = 0;
  static const ProxyConfigEnvironment& instance();
};

}  // namespace kq
