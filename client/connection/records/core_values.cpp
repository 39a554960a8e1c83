/*
 * Reads loosely typed JSON values as texts or integers and shortens long texts. intOrNull takes
 * real numbers directly and sends anything else through stringOrNull, so blanks and the word
 * "null" mean none for both.
 */
#include "client/connection/records/core_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

std::optional<std::string> stringOrNull(const nlohmann::ordered_json& value) {
  // Trimmed before the comparison, so " null " is none too.
  std::string text(trimBlank(toStringOrNull(value).value_or("null")));
  if (text.empty() || text == "null") return std::nullopt;
  return text;
}

std::optional<std::int64_t> intOrNull(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    // A larger unsigned value, such as 9223372036854775808, would turn negative in the conversion
    // below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the integer's range is undefined, so the bounds lie just inside it.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  const auto text = stringOrNull(value);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars takes a minus sign but no plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 10);
  // The whole text must be used up: "1.5" and "0x10" give none, not 1 and 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return out;
}

std::string cutToCharacters(std::string_view text, std::size_t max) {
  if (codePointLength(text) <= max) return std::string(text);
  // For max 200, 197 characters and three dots. The test keeps the unsigned subtraction from
  // wrapping.
  return truncateChars(text, max >= 3 ? max - 3 : 0) + "...";
}

}  // namespace kq
