/*
 * Checks JSON answers to identity requests and pulls typed values out of them, throwing
 * FormatException or returning none when something is missing or of the wrong type.
 * checkV3AuthAnswer takes raw text and hands nothing back, so the readers work on JSON their
 * caller has parsed. userIdCandidate holds the rule for one id value, extractUserId applies it
 * along a fixed order of names, and parseAuthUserInfo and readV3SignInCredentials rest on that
 * result. The functions share no state.
 */
#include "client/secure_storage/auth_answer.h"

#include <array>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// U+0000 to U+001F, U+007F, and U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F in valid UTF-8).
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In valid UTF-8, 0xC2 is always a lead byte, so one look ahead is enough: C2 85 is refused,
    // C2 A0 is not. userIdCandidate tests validity before it calls this.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::string> userIdCandidate(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = std::string(trimBlank(value.get_ref<const std::string&>()));
  } else if (value.is_number_integer()) {
    // An integer 0 becomes "0" here and so meets the same placeholder test as a text.
    text = value.dump();
  } else {
    return std::nullopt;
  }
  const std::string lower = toLowerAscii(text);
  if (text.empty() || lower == "0" || lower == "none" || lower == "null" || lower == "false") return std::nullopt;
  if (text.size() > kMaxUserIdBytes || !isValidUtf8(text) || hasControlCharacter(text)) return std::nullopt;
  return text;
}

}  // namespace

void checkV3AuthAnswer(const std::string& text) {
  const json answer = json::parse(text, nullptr, false);
  // Malformed text parses to a discarded value, which is_object refuses. The integer test on "v"
  // is needed because the library compares numbers by value, so 2.0 would also equal 2.
  const bool valid = answer.is_object() && valueAt(answer, "v").is_number_integer() && valueAt(answer, "v") == 2 &&
                     valueAt(answer, "c").is_number_integer() && valueAt(answer, "d").is_object() &&
                     valueAt(answer, "m").is_string();
  if (!valid) throw FormatException("invalid V3 authentication response");
}

std::string parseAuthSessionToken(const json& answer) {
  const json& token = valueAt(answer, "s");
  if (token.is_string()) {
    std::string text(trimBlank(token.get_ref<const std::string&>()));
    if (!text.empty()) return text;
  }
  throw FormatException("authentication response did not contain a session token");
}

json parseAuthUserInfo(const json& value) {
  // Member names of a decoded JSON object are always texts, so the copy needs no key check.
  if (!value.is_object()) throw FormatException("authentication response did not contain user information");
  // The id is tested but not rewritten: a numeric "id" of 7 stays a number in the returned copy.
  json user = value;
  if (!extractUserId(user)) throw FormatException("authentication response did not contain a stable user identity");
  return user;
}

std::optional<std::string> extractUserId(const json& user) {
  static constexpr std::array<const char*, 6> kCandidates = {"id", "v2b_user_id", "uid", "uuid", "auth_data", "email"};
  for (const char* name : kCandidates) {
    if (auto id = userIdCandidate(valueAt(user, name))) return id;
  }
  return std::nullopt;
}

std::optional<std::string> readRefreshCredential(const json& answer) {
  const json& credential = valueAt(answer, "refresh_credential");
  if (!credential.is_string()) return std::nullopt;
  std::string text(trimBlank(credential.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

V3SignInCredentials readV3SignInCredentials(const json& data) {
  const json& token = valueAt(data, "s");
  const json& credential = valueAt(data, "refresh_credential");
  const auto within = [](const json& value, std::size_t limit) {
    // get_ref throws on anything but a string, so both uses test is_string first.
    const std::string& text = value.get_ref<const std::string&>();
    return isValidUtf8(text) && utf16Length(text) <= limit;
  };
  const bool tokenValid =
      token.is_string() && !token.get_ref<const std::string&>().empty() && within(token, kMaxSessionTokenLength);
  const bool credentialValid = credential.is_string() &&
                               credential.get_ref<const std::string&>().starts_with(kRefreshCredentialPrefix) &&
                               within(credential, kMaxRefreshCredentialLength);
  // Thrown before "u" is looked at, so an answer lacking both reports the credentials.
  if (!tokenValid || !credentialValid) throw FormatException("incomplete V3 authentication credentials");
  const json user = parseAuthUserInfo(valueAt(data, "u"));
  // parseAuthUserInfo has already thrown if there is no id, so the dereference always has a value.
  // Token and credential go out untrimmed, unlike in parseAuthSessionToken and
  // readRefreshCredential.
  return {token.get<std::string>(), credential.get<std::string>(), *extractUserId(user)};
}

}  // namespace kq
