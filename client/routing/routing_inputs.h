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
#include "client/routing/rule_text_list.h"

namespace kq {

// An immutable value: every change builds a new record, and unchanged lists are handed over.
struct RoutingRuleLists {
  std::string version;
  std::string airportId;
  WideTime fetchedAt{};
  RuleTextList directDomains;
  RuleTextList directIps;
  RuleTextList blockDomains;
  RuleTextList proxyDomains;
  RuleTextList blockIps;
  RuleTextList proxyIps;

  // The fields given replace the receiver's; lists are taken over, never copied.
  struct Changes {
    std::optional<std::string> version = std::nullopt;
    std::optional<std::string> airportId = std::nullopt;
    std::optional<WideTime> fetchedAt = std::nullopt;
    std::optional<RuleTextList> directDomains = std::nullopt;
    std::optional<RuleTextList> directIps = std::nullopt;
    std::optional<RuleTextList> blockDomains = std::nullopt;
    std::optional<RuleTextList> proxyDomains = std::nullopt;
    std::optional<RuleTextList> blockIps = std::nullopt;
    std::optional<RuleTextList> proxyIps = std::nullopt;
  };
  RoutingRuleLists copyWith(Changes changes) const;

  // One of the six lists of `lists` is not empty; false for none.
  static bool hasRules(const RoutingRuleLists* lists);
  // now - fetched_at <= maxAge.
  static bool isFresh(const RoutingRuleLists& pack, std::chrono::seconds maxAge,
                      std::chrono::system_clock::time_point now);
  // Trimmed airport_id equals trimmed id.
  static bool belongsToAirport(const RoutingRuleLists& pack, const std::string& airportId);
  // The six lists equal element by element; a missing `previous` is never the same.
  static bool sameRules(const RoutingRuleLists* previous, const RoutingRuleLists& next);
  // The panel's inline lists, for `airportId` at `now`.
  static RoutingRuleLists fromPanelJson(const nlohmann::ordered_json& map, const std::string& airportId,
                                        std::chrono::system_clock::time_point now);
  // The legacy cache file's object; none when version or airport_id is empty after trimming.
  // RangeError when fetched_at is a whole number of seconds outside the documents' time range.
  static std::optional<RoutingRuleLists> fromCacheJson(const nlohmann::ordered_json& cache,
                                                       std::chrono::system_clock::time_point now);

  // The form that crosses to a rule worker. fromWorkerMap: FormatException "Invalid routing rules
  // worker payload" for a wrong stamp, "Invalid routing rules worker list" for a wrong list.
  nlohmann::ordered_json toWorkerMap() const;
  static RoutingRuleLists fromWorkerMap(const nlohmann::ordered_json& value);
};

// A worker map's value must be a map ("Invalid rule file worker map").
const nlohmann::ordered_json& decodeWorkerMap(const nlohmann::ordered_json& value);
// A list of texts only ("Invalid rule file worker strings").
std::vector<std::string> decodeWorkerStrings(const nlohmann::ordered_json& value);

// Not a list: empty. Else each item's text form trimmed; empties and repeats dropped; first order kept.
RuleTextList readRuleTextList(const nlohmann::ordered_json& value);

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
