/*
 * Validates fence fields, converts records to and from JSON and derives the attempt ids and scope
 * keys that identify them. Stored data fails with FormatException and caller arguments with
 * ArgumentError, so the document readers can catch bad entries alone. Length and control character
 * checks are shared by both paths.
 */
#include "client/shop/plan_order_fence_record.h"

#include <QString>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Lengths count UTF-16 units, as every other "characters" limit of the client does.
std::size_t characters(std::string_view text) {
  // An emoji outside the basic plane takes four UTF-8 bytes but counts as two here.
  return static_cast<std::size_t>(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).size());
}

bool validText(const Json& v, std::size_t min, std::size_t max) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  const std::size_t n = characters(s);
  return n >= min && n <= max && hasNoControlCharacters(s);
}

// Absent and null both read as empty. The limit applies before trimming, so 513 characters fail
// even if some are spaces, unlike in requireFenceText, which trims first.
std::string optionalText(const Json& object, const char* key, const char* message) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!validText(*it, 0, 512)) throw FormatException(message);
  return trimmed(it->get<std::string>());
}

}  // namespace

bool hasNoControlCharacters(std::string_view text) {
  // The unsigned type matters: bytes of multi-byte UTF-8 are 128 or more, and as signed char they
  // would be negative and fail the test.
  for (unsigned char c : text)
    if (c < 32 || c == 127) return false;
  return true;
}

Json PlanOrderFenceRecord::toJson() const {
  return Json{{"attempt_id", attemptId}, {"period", period}, {"created_at_unix_ms", createdAtUnixMs},
              {"coupon_code", couponCode}, {"order_id", orderId}};
}

PlanOrderFenceRecord PlanOrderFenceRecord::fromJson(const Json& value) {
  if (!value.is_object()) throw FormatException("plan order fence record is not an object");
  PlanOrderFenceRecord r;
  auto field = [&](const char* key) -> const Json& {
    // Static, because the lambda returns a reference that must outlive the call. A missing key
    // thus reads as null and fails its field's type check.
    static const Json null;
    auto it = value.find(key);
    return it == value.end() ? null : *it;
  };
  if (!validText(field("attempt_id"), 16, 128)) throw FormatException("invalid plan order attempt id");
  // The attempt id and period are kept exactly as stored, while the coupon and order id are
  // trimmed.
  r.attemptId = field("attempt_id").get<std::string>();
  if (!validText(field("period"), 1, 64)) throw FormatException("invalid plan order period");
  r.period = field("period").get<std::string>();
  const Json& created = field("created_at_unix_ms");
  if (!created.is_number_integer() || created.get<std::int64_t>() <= 0 ||
      (created.is_number_unsigned() && created.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    throw FormatException("invalid plan order creation time");
  r.createdAtUnixMs = created.get<std::int64_t>();
  r.couponCode = optionalText(value, "coupon_code", "invalid plan order coupon code");
  r.orderId = optionalText(value, "order_id", "invalid plan order id");
  return r;
}

PlanOrderFenceRecord PlanOrderFenceRecord::withOrderId(std::string id) const {
  PlanOrderFenceRecord copy = *this;
  copy.orderId = std::move(id);
  return copy;
}

std::string newPlanOrderAttemptId() {
  // 24 is a multiple of three, so the encoding is 24 / 3 * 4 = 32 characters and needs no padding.
  std::string id = base64UrlEncode(secureRandomBytes(24));
  while (!id.empty() && id.back() == '=') id.pop_back();
  return id;
}

std::string requireFenceText(std::string_view value, const std::string& name, std::size_t maxLength) {
  std::string text = trimmed(value);
  const std::size_t n = characters(text);
  if (n < 1 || n > maxLength || !hasNoControlCharacters(text)) throw ArgumentError("Invalid argument (" + name + ")");
  return text;
}

std::string requireCouponCode(std::string_view value) {
  std::string text = trimmed(value);
  if (characters(text) > 512 || !hasNoControlCharacters(text)) throw ArgumentError("Invalid argument (coupon code)");
  return text;
}

std::string planOrderScopeKey(std::string_view airportScope, std::string_view accountScope, std::int64_t planId) {
  const std::string airport = requireFenceText(airportScope, "airport scope");
  const std::string account = toLowerAscii(requireFenceText(accountScope, "account scope"));
  if (planId <= 0) throw ArgumentError("Invalid argument (planId): " + std::to_string(planId));
  // The array keeps the parts apart, so scopes "ab", "c" and "a", "bc" hash differently. Stored
  // fences are found only by this exact text, so changing its form or the trimming above would
  // orphan them.
  return sha256Hex(Json::array({airport, account, planId}).dump());
}

// Upper-case hex is refused, since keys are compared as exact strings.
bool isFenceScopeKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kq
