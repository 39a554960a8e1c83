#pragma once
// What the panel's 2FA check grants a debug-log session: a short-lived debug token, whose first
// part is its expiry in Unix seconds, and a time to live. Only a grant whose token has the fixed
// shape, a readable expiry and a time to live may open a session. Pure functions, thread-safe.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// After trimming: ^\d+\.[0-9a-fA-F]+\.[0-9a-fA-F]+$
bool isDebugToken(std::string_view token);
// The token's expiry; none when its first part is 0 or does not parse.
std::optional<std::chrono::system_clock::time_point> debugTokenExpiry(std::string_view token);

struct TwoFactorGrant {
  bool valid = false;
  std::optional<std::string> debugToken;
  std::optional<std::chrono::seconds> ttl;  // none unless the panel gave more than 0 s

  bool usable() const;
  // The smaller of the token's time left and the time to live; none unless the token's expiry
  // is in the future.
  std::optional<std::chrono::milliseconds> remaining(std::chrono::system_clock::time_point now) const;
};

// The answer of "airport.2fa_verify": "valid" only when it is true, "debug_token" when a text,
// "expires_in" as whole seconds or a text of them.
TwoFactorGrant parseTwoFactorGrant(const nlohmann::ordered_json& answer);

// The trimmed code when it has 6 characters; ArgumentError "code is required" otherwise.
std::string checkedTwoFactorCode(std::string_view code);

}  // namespace kq
