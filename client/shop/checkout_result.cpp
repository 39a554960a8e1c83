/*
 * Reads the order answer field by field, so one that is missing or of the wrong type keeps its
 * empty value and does not spoil the rest.
 */
#include "client/shop/checkout_result.h"

#include <QString>

#include "client/foundation/text/strings.h"
#include "client/shop/order_record.h"
#include "client/shop/plan_order_fence_record.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Returns a reference into `map`, or to one shared null for a missing key, so callers need just a
// type test.
const Json& at(const Json& map, const char* key) {
  static const Json null;
  auto it = map.find(key);
  return it == map.end() ? null : *it;
}

}  // namespace

bool looseTrue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // 1 and 1.0 pass, 2 does not.
  if (value.is_number()) return value.get<double>() == 1.0;
  if (value.is_string()) {
    const std::string text = toLowerAscii(trimmed(value.get<std::string>()));
    return text == "true" || text == "1";
  }
  return false;
}

std::optional<double> parseAmount(const Json& value) { return parseOrderAmount(value); }

CheckoutResult CheckoutResult::fromJson(const Json& data) {
  static const Json emptyMap = Json::object();
  const Json& map = data.is_object() ? data : emptyMap;
  CheckoutResult r;
  if (const Json& oid = at(map, "oid"); oid.is_string()) {
    std::string text = trimmed(oid.get<std::string>());
    // Counted in UTF-16 units, not bytes: "é" is two bytes but one unit. An id that is too long or
    // has control characters is dropped whole, not shortened.
    const auto units = QString::fromStdString(text).size();
    if (units >= 1 && units <= 512 && hasNoControlCharacters(text)) r.oid = std::move(text);
  }
  r.paid = looseTrue(at(map, "paid"));
  r.needRecharge = looseTrue(at(map, "need_recharge"));
  r.rechargeAmount = parseAmount(at(map, "recharge_amount"));
  r.fullPrice = parseAmount(at(map, "full_price"));
  r.balance = parseAmount(at(map, "balance"));
  if (const Json& methods = at(map, "methods"); methods.is_array())
    for (const auto& m : methods)
      if (m.is_object()) r.methods.push_back(m);
  return r;
}

}  // namespace kq
