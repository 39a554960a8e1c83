#pragma once
// The promotion of the correlation keys an operational error record carries at its top level out
// of a details map; the keys and their tests are telemetry's.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/telemetry/connection_telemetry.h"

namespace kq {

// Puts every correlation key of `details` whose value passes its test into `out` (which the
// recorder merges into the top level of the record). Returns the details: a copy once a key was
// looked up, else (none, empty, or not a map) the given value unchanged.
std::optional<nlohmann::ordered_json> promoteCorrelationFields(const std::optional<nlohmann::ordered_json>& details,
                                                               nlohmann::ordered_json& out);

}  // namespace kq
