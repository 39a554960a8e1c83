#pragma once
// Records the routing section builder reads: the routing rule lists of the airport or of one rule
// subscription, the user's rule subscription snapshot and the core's routing capability. The rule
// subscriptions subsystem owns the full rule lists record; only its fields are needed here.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/rule_subscription_enums.h"

namespace kq {

struct RoutingRuleLists {
  std::string version;
  std::string airportId;
  std::chrono::system_clock::time_point fetchedAt{};
  std::vector<std::string> directDomains;
  std::vector<std::string> directIps;
  std::vector<std::string> blockDomains;
  std::vector<std::string> proxyDomains;
  std::vector<std::string> blockIps;
  std::vector<std::string> proxyIps;

  // One of the six lists is not empty.
  bool hasAnyEntry() const;
};

// One enabled rule subscription as the core configuration receives it.
struct RuleSubscriptionSnapshotItem {
  RuleSubscriptionAction defaultAction = RuleSubscriptionAction::proxy;
  std::string id;
  RoutingRuleLists rules;
};

// The routing feature flags the loaded core advertises; all false when unknown.
struct RoutingCapability {
  bool ipIfNonMatchSupported = false;
  bool regexSupported = false;
  bool tunRuleRoutingSupported = false;
  bool hotReloadSupported = false;
  bool hotReloadFileSupported = false;
};

// The "routing" area of the capability document: schema_version 1 with both required flags as
// booleans, else all five flags false.
RoutingCapability parseRoutingCapability(const nlohmann::ordered_json& capabilities);

}  // namespace kq
