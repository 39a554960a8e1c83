/*
 * Turns the panel's JSON answer into a grant and works out how long that grant can last. Parsing
 * fills in what it can read and leaves the rest empty, so a bad answer gives an unusable grant
 * rather than an exception. usable() looks at shape and presence without the clock, while
 * remaining() compares the expiry with the caller's time, so an expired token can still be usable.
 * Both go back to the token text, as no parsed expiry is stored.
 */
#include "client/telemetry/debug_grant.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

bool isDigits(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHexDigits(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// from_chars takes no leading space or plus sign and may stop early, so both the error and the end
// pointer are checked: "60s" and a number beyond the 64-bit range give none.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool isDebugToken(std::string_view token) {
  const std::string_view t = trimView(token);
  const auto first = t.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = t.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  // A third dot lands in the last part and fails the hex test, so "1700000600.ab.cd.ef" is refused
  // without a separate count of the dots.
  return isDigits(t.substr(0, first)) && isHexDigits(t.substr(first + 1, second - first - 1)) &&
         isHexDigits(t.substr(second + 1));
}

std::optional<std::chrono::system_clock::time_point> debugTokenExpiry(std::string_view token) {
  if (!isDebugToken(token)) return std::nullopt;
  const std::string_view t = trimView(token);
  const auto seconds = wholeNumber(t.substr(0, t.find('.')));
  // Past what the clock holds (the year 2262 for a clock in nanoseconds) the value cannot be a real
  // expiry, and converting it would overflow.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  if (!seconds || *seconds <= 0 || *seconds > kLatest) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

bool TwoFactorGrant::usable() const {
  return valid && debugToken && isDebugToken(*debugToken) && debugTokenExpiry(*debugToken) && ttl;
}

std::optional<std::chrono::milliseconds> TwoFactorGrant::remaining(std::chrono::system_clock::time_point now) const {
  if (!debugToken) return std::nullopt;
  const auto expiry = debugTokenExpiry(*debugToken);
  if (!expiry || *expiry <= now) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*expiry - now);
  // Compared in seconds first: a time to live of any size cannot overflow the conversion.
  if (ttl && *ttl < std::chrono::duration_cast<std::chrono::seconds>(left))
    return std::chrono::duration_cast<std::chrono::milliseconds>(*ttl);
  return left;
}

TwoFactorGrant parseTwoFactorGrant(const json& answer) {
  TwoFactorGrant grant;
  if (!answer.is_object()) return grant;
  // contains() comes first because a const JSON object must not be indexed by a missing key.
  grant.valid = answer.contains("valid") && answer["valid"] == true;
  if (auto it = answer.find("debug_token"); it != answer.end() && it->is_string()) grant.debugToken = trimmed(it->get_ref<const std::string&>());
  std::int64_t expiresIn = 0;
  if (auto it = answer.find("expires_in"); it != answer.end()) {
    if (it->is_number_integer()) {
      expiresIn = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      expiresIn = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    } else if (it->is_string()) {
      expiresIn = wholeNumber(trimView(it->get_ref<const std::string&>())).value_or(0);
    }
  }
  // Zero, negative and unreadable values leave ttl empty, which makes usable() false.
  if (expiresIn > 0) grant.ttl = std::chrono::seconds(expiresIn);
  return grant;
}

std::string checkedTwoFactorCode(std::string_view code) {
  std::string trimmedCode = trimmed(code);
  // The length is counted in UTF-16 units and the characters themselves are not checked, so
  // "abcdef" passes too.
  if (utf16Length(trimmedCode) != 6) throw ArgumentError("code is required");
  return trimmedCode;
}

}  // namespace kq
