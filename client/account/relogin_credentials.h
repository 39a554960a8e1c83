#pragma once
// What automatic re-login keeps of the last manual sign-in: the account name and password, the
// airport and owner they belong to, and the digest of the session they are bound to. A secret: it
// lives only sealed in the secure store, never in a log line, and prints as a redacted marker.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kq {

// The digest's label: product word, purpose and version (27 ASCII characters), then one NUL. The
// device-id migration binds its records to a session with the same digest.
inline constexpr std::string_view kReloginSessionDigestLabel{"tessoran/relogin-session/v1\0", 28};

// Lower-case hexadecimal SHA-256 of the label followed by the session token's UTF-8 bytes. Only
// this digest is ever stored, never the token.
std::string reloginSessionDigest(std::string_view sessionToken);

struct ReloginCredentials {
  static constexpr int kVersion = 1;

  std::string email;          // "e": as entered at the manual sign-in
  std::string password;       // "k": sent again as "k" of "auth.login"
  std::string airportId;      // "a"
  std::string owner;          // "o": the user id the sign-in returned
  std::string sessionDigest;  // "s": reloginSessionDigest of the bound session token

  // {"v": 1, "e", "k", "a", "o", "s"}, in that order.
  std::string toJsonText() const;
  // None unless the text is a JSON object with "v" 1, non-empty texts "e", "k", "a", "o" and an
  // "s" of 64 lower-case hexadecimal digits.
  static std::optional<ReloginCredentials> parse(std::string_view text);
  // Same account and password: every field but the session digest.
  bool sameSignIn(const ReloginCredentials& other) const;
  std::string toString() const { return "ReloginCredentials(<redacted>)"; }
  bool operator==(const ReloginCredentials&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ReloginCredentials& credentials) {
  return out << credentials.toString();
}

}  // namespace kq
