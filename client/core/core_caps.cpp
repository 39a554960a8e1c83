/*
 * Derives the geosite capabilities from a core's report, or from the shipped digest when the
 * report allows it, and sets the response size limit for an action. Both digest sources pass
 * through geoCapsEntry, which validates them.
 */
#include "client/core/core_caps.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <regex>

namespace kq {

using json = nlohmann::ordered_json;

json geoCapsEntry(const json& digest, bool regex) {
  static const std::regex kDigest("^[a-fA-F0-9]{64}$");
  // Anything but 64 hex digits gives an empty object, so no flag is ever reported without a
  // digest.
  if (!digest.is_string() || !std::regex_match(digest.get<std::string>(), kDigest)) return json::object();
  std::string lower = digest.get<std::string>();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return {{"geosite_sha256", lower}, {"geosite_regex_v1", regex}, {"regexp_v1", regex}};
}

json geoCapsFromCapabilities(const std::optional<json>& capabilities, const std::optional<std::string>& shipped) {
  const json* site = nullptr;
  if (capabilities && capabilities->is_object() && capabilities->contains("geo") && (*capabilities)["geo"].is_object()) {
    const json& geo = (*capabilities)["geo"];
    if (geo.contains("site") && geo["site"].is_object()) site = &geo["site"];
  }
  if (site) {
    // A missing key yields null, which is unequal to true, as is the number 1. A loaded site with
    // a bad digest gives an empty object and does not fall back to the shipped one.
    if (site->value("loaded", json()) == true) {
      return geoCapsEntry(site->contains("sha256") ? (*site)["sha256"] : json(), site->value("regex_v1", json()) == true);
    }
    const json& size = site->contains("size_bytes") ? (*site)["size_bytes"] : json();
    bool deferred = site->value("deferred", json()) == true && size.is_number() && size.get<double>() > 0;
    if (!deferred) return json::object();
  }
  // Reached without a site entry, or with a deferred one of positive size.
  if (!shipped) return json::object();
  return geoCapsEntry(*shipped, true);
}

bool isRuleSubscriptionAction(const std::string& action) {
  static const std::array<const char*, 13> kActions = {
      "user.preview_rule_subscription", "user.preview_rule_entries", "user.list_rule_subscriptions",
      "user.list_rule_entries", "user.add_rule_subscription", "user.create_rule_subscription_from_entries",
      "user.update_rule_subscription", "user.remove_rule_subscription", "user.refresh_rule_subscriptions",
      "user.set_default_rule_group_enabled", "user.fork_rule_subscription", "user.fork_default_rule_group",
      "user.update_rule_entries"};
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

int64_t coreResponseSizeLimit(const std::string& action) {
  // Limits are in bytes: 5 MiB here, then 256 KiB, 4 MiB and, for any other action, 64 KiB.
  if (action == "user.bundle_runtime_fetch") return 5'242'880;
  if (action == "entry.pool" || action == "entry.pool.page") return 262'144;
  if (action == "user.sub" || action == "user.routing_rules" || isRuleSubscriptionAction(action)) return 4'194'304;
  return 65'536;
}

}  // namespace kq
