#pragma once
// The local route check for the app-owned catalogue actions, whose answers the application checks
// itself rather than the native core: the provider's identity mutation manifest must name the
// action exactly as the client expects it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

// The route entry {"decision": "use_v3", "action", "path", "requires_session", "durable",
// "max_response_bytes"}, or none when the action is not app-owned or the manifest does not fit.
std::optional<nlohmann::ordered_json> selectManifestOwnedRoute(const std::string& action,
                                                               const nlohmann::ordered_json* contract);
// A selection holding only that route entry, or none.
std::optional<nlohmann::ordered_json> manifestOwnedSelection(const std::string& action,
                                                             const nlohmann::ordered_json* contract);

}  // namespace kq
