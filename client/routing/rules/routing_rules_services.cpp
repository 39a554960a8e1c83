// The process-wide routing-rules store over the production parts.
#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/app_paths.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/legacy_rule_blob_download.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/routing/geo/geo_capability.h"
#include "client/routing/rules/routing_rules_store.h"

namespace kq {

// The static is a plain pointer that is not deleted, so no destructor runs at exit while detached
// refreshes may still use the store. Its initializer runs once, even with concurrent first calls.
RoutingRules& RoutingRules::instance() {
  static RoutingRules* store = [] {
    // The parts are matched by position, so their order must follow the fields of
    // RoutingRulesParts; worker and log, the last two, keep their defaults. The lambdas look up
    // the other services at each call instead of capturing values here, which lets isCurrent
    // notice a changed airport or sign-in.
    return new RoutingRules({
        Clock::system(),
        [] { return appSupportDir(); },
        [](std::string action, nlohmann::ordered_json params) {
          return ActionClient::instance().query(std::move(action), std::move(params));
        },
        [](std::string url, std::optional<std::string> ifNoneMatch) {
          return VantelV2Api::fetchRoutingRulesBinaryBody(RuleBlobApi::production(), std::move(url),
                                                          std::move(ifNoneMatch));
        },
        [](std::string airportId, std::optional<std::string> etag, std::string sha256, std::string version) {
          return V3RuleBlob::fetchRoutingBlob(RuleBlobApi::production(), std::move(airportId), std::move(etag),
                                              std::move(sha256), std::move(version));
        },
        [] { return ApiConfig::instance().getSessionToken(); },
        [] { return AirportService::instance().airportId(); },
        [] { return SessionDataCache::instance().generation(); },
        clientBootstrapTransportModeFromBuild(),
        [] { return GeoCapability::instance().routingRulesGeoCaps(); },
        [](const RoutingRuleLists& pack) { GeoCapability::instance().diffPackTags(pack); },
    });
  }();
  return *store;
}

}  // namespace kq
