/*
 * Turns the JSON of a user answer into a UserInfo. userDataOfAnswer() picks out the user object,
 * and parseUserInfo() checks its shape and size before it reads a member. Texts and numbers both
 * go through firstPresent(), which makes null and absent the same.
 */
#include "client/account/session/user_info.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void malformed(std::string_view member, std::string_view problem) {
  throw FormatException("user information: \"" + std::string(member) + "\" " + std::string(problem));
}

// The first of `keys` that is present and not null, with its key.
std::optional<std::pair<std::string_view, const Json*>> firstPresent(const Json& user,
                                                                     std::initializer_list<std::string_view> keys) {
  // The first key with a value decides, even if that value is bad: {"total": null,
  // "transfer_enable": 5} gives 5, but {"total": "x", "transfer_enable": 5} is an error.
  for (std::string_view key : keys) {
    const auto found = user.find(key);
    if (found != user.end() && !found->is_null()) return std::make_pair(key, &*found);
  }
  return std::nullopt;
}

std::int64_t integerOf(const Json& user, std::initializer_list<std::string_view> keys) {
  const auto present = firstPresent(user, keys);
  if (!present) return 0;
  const auto [key, value] = *present;
  // is_number_integer() also holds for unsigned values, which need the range check below before
  // the cast.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const std::uint64_t n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) malformed(key, "is out of range");
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_float()) {
    // Fractions are cut toward zero, -3.7 to -3. The range is checked before the cast, since
    // casting a double that does not fit is undefined.
    const double d = std::trunc(value->get<double>());
    // 2^63 itself is not representable; the range check must not let it through.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      malformed(key, "is out of range");
    return static_cast<std::int64_t>(d);
  }
  malformed(key, "is not a number");
}

std::optional<std::string> userTextOf(const Json& user, std::string_view key) {
  const auto present = firstPresent(user, {key});
  if (!present) return std::nullopt;
  std::optional<std::string> text = toStringOrNull(*present->second);
  // The bound is on the bytes of the converted text, so it also covers values that were not
  // strings.
  if (text && text->size() > kMaxUserTextBytes) malformed(key, "is too long");
  return text;
}

}  // namespace

Json userDataOfAnswer(const Json& answer) {
  if (!answer.is_object()) throw FormatException("user information: the answer is not an object");
  const auto u = answer.find("u");
  if (u == answer.end()) return answer;
  if (!u->is_object()) malformed("u", "is not an object");
  return *u;
}

UserInfo parseUserInfo(const Json& user) {
  if (!user.is_object()) throw FormatException("user information is not an object");
  // With the default handler dump() throws its own error on invalid UTF-8; replacing bad bytes
  // lets the object still be measured.
  if (user.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxUserDataBytes)
    throw FormatException("user information is too large");
  UserInfo info;
  info.email = userTextOf(user, "email").value_or("");
  info.uuid = userTextOf(user, "uuid").value_or("");
  info.balanceCents = integerOf(user, {"balance"});
  info.total = integerOf(user, {"total", "transfer_enable"});
  info.expires = integerOf(user, {"expires", "expired_at"});
  info.planId = integerOf(user, {"plan_id"});
  return info;
}

}  // namespace kq
