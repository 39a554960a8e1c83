#pragma once
// The correlation keys an operational error record carries at its top level ("op_id", "rid",
// "rid_origin", "display_code", "mw_reason", "clock_skew_bucket"), each with the test its value
// must pass, and their promotion out of a details map.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// True when `key` is a correlation key and `value` a text its test accepts.
bool isValidCorrelationField(std::string_view key, const nlohmann::ordered_json& value);

// Puts every correlation key of `details` whose value passes its test into `out` (which the
// recorder merges into the top level of the record). Returns the details: a copy once a key was
// looked up, else (none, empty, or not a map) the given value unchanged.
std::optional<nlohmann::ordered_json> promoteCorrelationFields(const std::optional<nlohmann::ordered_json>& details,
                                                               nlohmann::ordered_json& out);

}  // namespace kq
