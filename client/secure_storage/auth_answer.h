#pragma once
// The panel's answers to the identity actions ("auth.login", "auth.register", "auth.token_login",
// "auth.logout") as every sign-in path reads them: the decrypted V3 answer's shape, the session
// token, the user information and its stable user id, and the refresh credential. Pure functions of
// outside input: every type is checked, nothing is assumed present, and no value read here ever
// reaches an error text or a log line.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// The panel's refresh credentials begin with it.
inline constexpr std::string_view kRefreshCredentialPrefix = "rcr_";
inline constexpr std::size_t kMaxSessionTokenLength = 4096;     // UTF-16 units
inline constexpr std::size_t kMaxRefreshCredentialLength = 128;  // UTF-16 units
inline constexpr std::size_t kMaxUserIdBytes = 512;

// The decrypted V3 answer of an identity operation: a JSON object with "v" 2, an integer "c", an
// object "d" and a text "m"; else FormatException "invalid V3 authentication response".
void checkV3AuthAnswer(const std::string& text);

// The trimmed text of "s"; FormatException "authentication response did not contain a session
// token" when it is not text or trims to nothing.
std::string parseAuthSessionToken(const nlohmann::ordered_json& answer);
// A copy of the user object; FormatException "authentication response did not contain user
// information" for anything but an object, "authentication response did not contain a stable user
// identity" when extractUserId finds none.
nlohmann::ordered_json parseAuthUserInfo(const nlohmann::ordered_json& value);
// The first usable one of "id", "v2b_user_id", "uid", "uuid", "auth_data", "email": a text
// (trimmed) or an integer (in decimal), not empty, not "0", "none", "null" or "false" in any case,
// at most 512 bytes, without control characters (U+0000 to U+001F, U+007F to U+009F).
std::optional<std::string> extractUserId(const nlohmann::ordered_json& user);
// The trimmed "refresh_credential" when it is text that trims to something, else none.
std::optional<std::string> readRefreshCredential(const nlohmann::ordered_json& answer);

// What a V3 sign-in answer's "d" must carry: "s" of 1 to 4096 characters, a "refresh_credential"
// with the panel's prefix of at most 128 characters, and user information with a stable id in "u".
struct V3SignInCredentials {
  std::string sessionToken;
  std::string refreshCredential;
  std::string userId;
};
// FormatException "incomplete V3 authentication credentials" when "s" or "refresh_credential" is
// missing or out of shape; the user information's own errors otherwise.
V3SignInCredentials readV3SignInCredentials(const nlohmann::ordered_json& data);

}  // namespace kq
