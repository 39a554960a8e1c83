#include "client/routing/routing_inputs.h"

#include <nlohmann/json.hpp>

#include "client/foundation/values/value_readers.h"

namespace kq {

bool RoutingRuleLists::hasAnyEntry() const {
  return !directDomains.empty() || !directIps.empty() || !blockDomains.empty() || !proxyDomains.empty() ||
         !blockIps.empty() || !proxyIps.empty();
}

RoutingCapability parseRoutingCapability(const nlohmann::ordered_json& capabilities) {
  const auto& routing = valueAt(capabilities, "routing");
  const auto& schema = valueAt(routing, "schema_version");
  const auto& ipIfNonMatch = valueAt(routing, "ip_if_non_match_supported");
  const auto& regex = valueAt(routing, "regex_supported");
  if (!routing.is_object() || !schema.is_number_integer() || schema.get<std::int64_t>() != 1 ||
      !ipIfNonMatch.is_boolean() || !regex.is_boolean())
    return {};
  return {ipIfNonMatch.get<bool>(), regex.get<bool>(), isFlagSet(routing, "tun_rule_routing_supported"),
          isFlagSet(routing, "hot_reload_supported"), isFlagSet(routing, "hot_reload_file_supported")};
}

}  // namespace kq
