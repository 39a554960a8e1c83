#pragma once
// The panel's feature flags of the signed-in account, as the shop's pages ask for them: the
// capability map of "system.caps" that the session data cache holds for the current login.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

class SessionDataCache;

namespace AuthApi {
// The map, none before it was fetched.
std::optional<nlohmann::ordered_json> capabilities(const SessionDataCache& cache);
// False without the map or the name; FormatException for a value that is not a boolean.
bool supportsFeature(const SessionDataCache& cache, const std::string& name);
}  // namespace AuthApi

}  // namespace kq
