#pragma once
// One order submission fence: the attempt sent to the panel as "operation_id", the period, when it
// was armed, the coupon and, once known, the panel's order id. Stored as a JSON object of exactly
// these five keys in the fence document.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

struct PlanOrderFenceRecord {
  std::string attemptId;
  std::string period;
  std::int64_t createdAtUnixMs = 0;
  std::string couponCode;
  std::string orderId;
  bool operator==(const PlanOrderFenceRecord&) const = default;

  nlohmann::ordered_json toJson() const;
  // FormatException with the first failing field's message.
  static PlanOrderFenceRecord fromJson(const nlohmann::ordered_json& value);
  PlanOrderFenceRecord withOrderId(std::string id) const;
};

// No code unit below 32 and none equal to 127.
bool hasNoControlCharacters(std::string_view text);
// 24 random bytes, base64url without padding: 32 characters.
std::string newPlanOrderAttemptId();
// Trimmed, 1 to maxLength characters, no control character; else ArgumentError named `name`.
std::string requireFenceText(std::string_view value, const std::string& name, std::size_t maxLength = 512);
// Trimmed, at most 512 characters, no control character, empty allowed; else ArgumentError.
std::string requireCouponCode(std::string_view value);
// SHA-256 hex of the compact JSON [airport scope, account scope (lower-cased), plan id].
std::string planOrderScopeKey(std::string_view airportScope, std::string_view accountScope, std::int64_t planId);
bool isFenceScopeKey(std::string_view key);

}  // namespace kq
