/*
 * Reads payment methods out of panel JSON and turns their ids back into JSON. paymentMethodItems
 * picks the object entries out of an answer, and readPaymentMethods turns such entries into
 * methods, one bad entry costing only itself. The id decides whether a method is accepted: name
 * and icon have fallbacks, while an id that breaks a rule throws.
 */
#include "client/shop/payment_method.h"

#include <cmath>

#include <QString>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/shop/plan.h"
#include "client/shop/plan_order_fence_record.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1: what every panel can hold exactly

[[noreturn]] void invalidId() { throw FormatException("invalid payment method id"); }

std::variant<std::int64_t, std::string> parsePaymentMethodId(const Json& v) {
  auto checked = [](std::int64_t n) {
    if (n == -1 || n < -kMaxSafeInteger || n > kMaxSafeInteger) invalidId();
    return n;
  };
  // Tested before is_number_integer, which is true for unsigned values as well.
  if (v.is_number_unsigned()) {
    // Compared while still unsigned: 18446744073709551611 cast first would become -5 and pass the
    // range check.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSafeInteger)) invalidId();
    return checked(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number_integer()) return checked(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole real is taken as an integer, so 3.0 gives 3 and 3.5 is refused. The finite and range
    // tests must come before the cast, which is undefined for values an int64 can't hold.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > static_cast<double>(kMaxSafeInteger)) invalidId();
    return checked(static_cast<std::int64_t>(d));
  }
  if (v.is_string()) {
    std::string text = trimmed(v.get<std::string>());
    // Length is counted in UTF-16 units, so a character outside the basic plane counts as two of
    // the 128.
    const auto units = QString::fromStdString(text).size();
    if (units < 1 || units > 128 || text == "-1" || !hasNoControlCharacters(text)) invalidId();
    return text;
  }
  // Null, booleans, lists and maps end here; a missing id is passed in as null.
  invalidId();
}

std::optional<std::string> trimmedText(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return trimmed(jsonTextForm(*it));
}

}  // namespace

PaymentMethod PaymentMethod::fromJson(const Json& map) {
  if (!map.is_object()) invalidId();
  auto id = map.find("id");
  PaymentMethod m;
  m.id = parsePaymentMethodId(id == map.end() ? Json() : *id);
  m.name = trimmedText(map, "name").value_or("");
  m.icon = trimmedText(map, "icon");
  // A blank icon becomes none, so callers have one form of "no icon" to test.
  if (m.icon && m.icon->empty()) m.icon.reset();
  return m;
}

Json PaymentMethod::idJson() const {
  return std::visit([](const auto& v) { return Json(v); }, id);
}

std::optional<PaymentMethod> tryParsePaymentMethod(const Json& map) {
  try {
    return PaymentMethod::fromJson(map);
  } catch (const FormatException&) {
    // Only a format error means "no method"; other exceptions pass through.
    return std::nullopt;
  }
}

std::vector<PaymentMethod> readPaymentMethods(const std::vector<Json>& items) {
  std::vector<PaymentMethod> out;
  for (const auto& item : items)
    if (auto m = tryParsePaymentMethod(item)) out.push_back(std::move(*m));
  return out;
}

std::vector<Json> paymentMethodItems(const Json& data) {
  std::vector<Json> out;
  if (!data.is_object()) return out;
  auto it = data.find("items");
  if (it == data.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_object()) out.push_back(item);
  return out;
}

}  // namespace kq
