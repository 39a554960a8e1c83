#pragma once
// Tolerant readers for the values of the core's JSON documents (capabilities, runtime status,
// failure snapshots): the core may send a number as a text, "null" as a word, or blanks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// The value's text (none reads as "null"), trimmed; none when that is empty or equals "null".
std::optional<std::string> stringOrNull(const nlohmann::ordered_json& value);
// An integer as it is; another number truncated; else stringOrNull read as a decimal integer.
std::optional<std::int64_t> intOrNull(const nlohmann::ordered_json& value);
// The text unchanged with at most `max` code points; else its first max-3 followed by "...".
std::string cutToCharacters(std::string_view text, std::size_t max);

}  // namespace kq
