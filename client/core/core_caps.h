#pragma once
// What panel requests need from the core's capabilities: the geo_caps value, and the byte cap of
// a panel answer per action.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kq {

// Either the empty object or {"geosite_sha256", "geosite_regex_v1", "regexp_v1"}.
nlohmann::ordered_json geoCapsFromCapabilities(const std::optional<nlohmann::ordered_json>& capabilities,
                                               const std::optional<std::string>& shippedGeositeSha256);
nlohmann::ordered_json geoCapsEntry(const nlohmann::ordered_json& digest, bool regex);

bool isRuleSubscriptionAction(const std::string& action);
int64_t coreResponseSizeLimit(const std::string& action);

}  // namespace kq
