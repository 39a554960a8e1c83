/*
 * Handles the plain values the routing builder reads: an emptiness check that accepts null,
 * field-by-field replacement in a copy of the rule lists, and the reading of the core's capability
 * flags. No state is kept between calls. Capability input of the wrong shape turns the flags off
 * instead of raising an error.
 */
#include "client/routing/routing_inputs.h"

#include <nlohmann/json.hpp>

#include "client/foundation/values/value_readers.h"

namespace kq {

bool RoutingRuleLists::hasRules(const RoutingRuleLists* lists) {
  return lists && (!lists->directDomains.empty() || !lists->directIps.empty() || !lists->blockDomains.empty() ||
                   !lists->proxyDomains.empty() || !lists->blockIps.empty() || !lists->proxyIps.empty());
}

RoutingRuleLists RoutingRuleLists::copyWith(Changes changes) const {
  // The copy shares its texts with the receiver, so untouched lists cost no duplication.
  RoutingRuleLists next = *this;
  if (changes.version) next.version = std::move(*changes.version);
  if (changes.airportId) next.airportId = std::move(*changes.airportId);
  if (changes.fetchedAt) next.fetchedAt = *changes.fetchedAt;
  if (changes.directDomains) next.directDomains = std::move(*changes.directDomains);
  if (changes.directIps) next.directIps = std::move(*changes.directIps);
  if (changes.blockDomains) next.blockDomains = std::move(*changes.blockDomains);
  if (changes.proxyDomains) next.proxyDomains = std::move(*changes.proxyDomains);
  if (changes.blockIps) next.blockIps = std::move(*changes.blockIps);
  if (changes.proxyIps) next.proxyIps = std::move(*changes.proxyIps);
  return next;
}

RoutingCapability parseRoutingCapability(const nlohmann::ordered_json& capabilities) {
  const auto& routing = valueAt(capabilities, "routing");
  const auto& schema = valueAt(routing, "schema_version");
  const auto& ipIfNonMatch = valueAt(routing, "ip_if_non_match_supported");
  const auto& regex = valueAt(routing, "regex_supported");
  // All or nothing: schema_version 2, the text "1" or 1.0, or a required flag that is missing
  // clears all five flags, even those sent as true.
  if (!routing.is_object() || !schema.is_number_integer() || schema.get<std::int64_t>() != 1 ||
      !ipIfNonMatch.is_boolean() || !regex.is_boolean())
    return {};
  return {ipIfNonMatch.get<bool>(), regex.get<bool>(), isFlagSet(routing, "tun_rule_routing_supported"),
          isFlagSet(routing, "hot_reload_supported"), isFlagSet(routing, "hot_reload_file_supported")};
}

}  // namespace kq
