#pragma once
// Records the routing section builder reads: the routing rule lists of the airport or of one rule
// subscription, the user's rule subscription snapshot and the core's routing capability. The rule
// subscriptions subsystem owns the full rule lists record; only its fields are needed here.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/rule_subscription_enums.h"
#include "client/foundation/values/wide_time.h"

namespace kq {

struct RoutingRuleLists {
  std::string version;
  std::string airportId;
  WideTime fetchedAt{};
  std::vector<std::string> directDomains;
  std::vector<std::string> directIps;
  std::vector<std::string> blockDomains;
  std::vector<std::string> proxyDomains;
  std::vector<std::string> blockIps;
  std::vector<std::string> proxyIps;

  // One of the six lists is not empty.
  bool hasAnyEntry() const;

  // The pack store's operations (routing_rule_lists.cpp).
  // now - fetched_at <= maxAge.
  static bool isFresh(const RoutingRuleLists& pack, std::chrono::seconds maxAge,
                      std::chrono::system_clock::time_point now);
  // Trimmed airport_id equals trimmed id.
  static bool belongsToAirport(const RoutingRuleLists& pack, const std::string& airportId);
  // The six lists equal element by element; a missing `a` is never the same.
  static bool sameLists(const RoutingRuleLists* a, const RoutingRuleLists& b);
  // The manifest's inline lists, normalised, for `airportId` at `now`.
  static RoutingRuleLists fromManifestJson(const nlohmann::ordered_json& manifest, const std::string& airportId,
                                           std::chrono::system_clock::time_point now);
  // The legacy cache file's object; none when version or airport_id is empty after trimming.
  // RangeError when fetched_at is a whole number of seconds outside the documents' time range.
  static std::optional<RoutingRuleLists> fromLegacyCacheJson(const nlohmann::ordered_json& cache,
                                                             std::chrono::system_clock::time_point now);
};

// Not a list: empty. Else each item's text form trimmed; empties and repeats dropped; first order kept.
std::vector<std::string> normalizeRuleList(const nlohmann::ordered_json& value);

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
