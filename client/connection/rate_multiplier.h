#pragma once
// The pieces of a node's traffic-rate multiplier as the node cards show it ("1.5x", see
// NodeCard::rateLabel): the rate keys of its settings, or a marker in its name ("HK 01 | 1.5x",
// "x2", "2,5倍"). A rate of 1 is not shown.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// The first of "rate", "node_rate", ..., "倍率" whose value gives a multiplier.
std::optional<std::string> rateMultiplierFromSettings(const nlohmann::ordered_json& settings);
// A number as it is; a text through the name markers, else as a number (a comma read as a point).
std::optional<std::string> rateMultiplierFromValue(const nlohmann::ordered_json* value);
// A number followed by x, X or 倍, else one of them followed by a number.
std::optional<std::string> rateMultiplierFromName(std::string_view name);
// None unless finite, above 0 and not 1; whole numbers as integers, others with at most two
// decimals (trailing zeros dropped); then "x".
std::optional<std::string> formatRateMultiplier(std::optional<double> rate);

}  // namespace kq
