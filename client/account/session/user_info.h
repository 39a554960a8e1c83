#pragma once
// The signed-in user's account summary, read from the panel's user data object ("u" of the
// "user.info" answer, or the whole answer without one). Pure functions of outside input: every type
// is checked and sizes are bounded, and no value read here reaches an error text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

struct UserInfo {
  std::string email;               // "email", any value as text; "" when absent
  std::string uuid;                // "uuid", any value as text; "" when absent
  std::int64_t balanceCents = 0;   // "balance", in the panel's smallest unit, truncated
  std::int64_t total = 0;          // "total", else "transfer_enable": bytes of the plan's traffic
  std::int64_t expires = 0;        // "expires", else "expired_at": Unix seconds, 0 never
  std::int64_t planId = 0;         // "plan_id"
  bool operator==(const UserInfo&) const = default;
};

inline constexpr std::size_t kMaxUserTextBytes = 512;    // "email" and "uuid" as text
inline constexpr std::size_t kMaxUserDataBytes = 65536;  // the user data object as compact JSON

// The user data object of a "user.info" answer: its "u" when present (FormatException unless an
// object), else the answer itself (FormatException unless an object).
nlohmann::ordered_json userDataOfAnswer(const nlohmann::ordered_json& answer);

// The summary of a user data object. A member that is absent or null counts as absent; a number
// member of another type, a number outside the signed 64-bit range, a text over its bound or an
// object over its bound is a FormatException naming the member, never its value.
UserInfo parseUserInfo(const nlohmann::ordered_json& user);

}  // namespace kq
