/*
 * Turns panel JSON into Plan values in two steps. normalizePlanItem reduces a raw item to a fixed
 * set of keys, and parsePlanItem reads the outcome, first through Plan::fromJson and then, if that
 * throws FormatException, through strictPlan. Both readers fetch values through valueAt, which
 * makes a missing key and an explicit null the same thing, and both report a wrong kind by
 * throwing from the shared number and text helpers.
 */
#include "client/shop/plan.h"

#include <cmath>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Returns a reference into the map, or to a shared null when the key is absent, so the map must
// outlive the result.
const Json& valueAt(const Json& map, const char* key) {
  static const Json null;
  auto it = map.find(key);
  return it == map.end() ? null : *it;
}

[[noreturn]] void typeError(const char* key, const char* wanted) {
  throw FormatException(std::string("Plan ") + key + " is not " + wanted);
}

// Any number, truncated toward zero; a real beyond the 64-bit range is refused, not wrapped.
std::optional<std::int64_t> anyNumber(const Json& map, const char* key) {
  const Json& v = valueAt(map, key);
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) typeError(key, "in range");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound is 2^63, which a double holds exactly while INT64_MAX is not representable. Hence
    // -2^63 is accepted and +2^63 refused. The test must precede the cast, which is undefined
    // outside the range.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) typeError(key, "in range");
    return static_cast<std::int64_t>(d);
  }
  typeError(key, "a number");
}

// Unlike anyNumber this refuses reals, even whole ones: 5.0 throws here and gives 5 there.
std::optional<std::int64_t> integerOnly(const Json& map, const char* key) {
  const Json& v = valueAt(map, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer() && !v.is_number_unsigned()) typeError(key, "an integer");
  return anyNumber(map, key);
}

std::optional<std::string> textOnly(const Json& map, const char* key) {
  const Json& v = valueAt(map, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) typeError(key, "text");
  return v.get<std::string>();
}

// The alias is read only when the key is missing or null. A 0 under the key therefore wins, and a
// wrong kind under the key throws even if the alias is good.
std::optional<std::int64_t> firstNumber(const Json& map, const char* key, const char* alias) {
  auto value = anyNumber(map, key);
  return value ? value : anyNumber(map, alias);
}

// Fields not read here, such as deviceLimit, expireDays and purchaseMode, stay empty, so a bad
// value under them can't fail the plan. For example {"id": 1, "device_limit": "x"} throws in
// Plan::fromJson but gives a plan without a device limit here. Such a plan has no purchase mode,
// so isFixedShop is false for it.
Plan strictPlan(const Json& map) {
  if (!map.is_object()) throw FormatException("Plan is not a map");
  Plan plan;
  plan.id = integerOnly(map, "id").value_or(0);
  plan.name = textOnly(map, "name").value_or("");
  plan.transferEnable = integerOnly(map, "transfer_enable").value_or(0);
  plan.monthPrice = integerOnly(map, "month_price");
  plan.quarterPrice = integerOnly(map, "quarter_price");
  plan.halfYearPrice = integerOnly(map, "half_year_price");
  plan.yearPrice = integerOnly(map, "year_price");
  plan.twoYearPrice = integerOnly(map, "two_year_price");
  plan.threeYearPrice = integerOnly(map, "three_year_price");
  plan.onetimePrice = integerOnly(map, "onetime_price");
  plan.resetPrice = anyNumber(map, "reset_price");
  plan.content = textOnly(map, "content");
  return plan;
}

}  // namespace

std::string jsonTextForm(const Json& value) {
  // The replace handler keeps dump from throwing on invalid UTF-8 inside the value; bad bytes
  // become replacement characters.
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> normalizePlanContent(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (trimView(text).empty()) return std::nullopt;
    // Trimming only decides whether the text is blank; the text itself keeps its outer blanks.
    return text;
  }
  if (value.is_array() || value.is_object()) {
    try {
      // Here dump uses its strict default and throws on invalid UTF-8, which leaves the plan
      // without content instead of failing it.
      return value.dump();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  std::string text = trimmed(jsonTextForm(value));
  if (text.empty()) return std::nullopt;
  return text;
}

Json normalizePlanItem(const Json& item) {
  if (!item.is_object()) throw FormatException("Plan item is not a map");
  Json out = Json::object();
  // Writes the key even when the item lacks it, as null, so the output has the same keys for each
  // item.
  auto copy = [&](const char* key) { out[key] = valueAt(item, key); };
  copy("id");
  copy("name");
  copy("content");
  for (const char* period : {"month", "quarter", "half_year", "year", "two_year", "three_year", "onetime", "reset"}) {
    const std::string key = std::string(period) + "_price";
    const Json& full = valueAt(item, key.c_str());
    // The short key counts only when the long one is missing or null: {"month": 990} gives
    // month_price 990, while a month_price of 0 stays 0.
    out[key] = full.is_null() ? valueAt(item, period) : full;
  }
  const Json& transfer = valueAt(item, "transfer_enable");
  const Json& shortTransfer = valueAt(item, "transfer");
  out["transfer_enable"] = !transfer.is_null() ? transfer : !shortTransfer.is_null() ? shortTransfer : Json(0);
  // "connector" and "speed_limit" are copied beside their newer names, not folded in; firstNumber
  // chooses between them when the plan is read.
  for (const char* key : {"group", "price", "fixed_price", "purchase_mode", "duration_days", "reset_traffic_method",
                          "expire_days", "connector", "device_limit", "speed_limit", "speed_limit_mbps"})
    copy(key);
  return out;
}

Plan Plan::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatException("Plan is not a map");
  Plan plan;
  plan.id = anyNumber(map, "id").value_or(0);
  const Json& name = valueAt(map, "name");
  // A name of another kind is kept as its JSON text, so 7 becomes "7".
  plan.name = name.is_null() ? "Plan" : jsonTextForm(name);
  plan.transferEnable = anyNumber(map, "transfer_enable").value_or(0);
  plan.content = normalizePlanContent(valueAt(map, "content"));
  plan.monthPrice = anyNumber(map, "month_price");
  plan.quarterPrice = anyNumber(map, "quarter_price");
  plan.halfYearPrice = anyNumber(map, "half_year_price");
  plan.yearPrice = anyNumber(map, "year_price");
  plan.twoYearPrice = anyNumber(map, "two_year_price");
  plan.threeYearPrice = anyNumber(map, "three_year_price");
  plan.onetimePrice = anyNumber(map, "onetime_price");
  plan.resetPrice = anyNumber(map, "reset_price");
  (void)anyNumber(map, "reset_traffic_method");  // only checked: a wrong kind fails the plan
  plan.expireDays = anyNumber(map, "expire_days");
  plan.deviceLimit = firstNumber(map, "device_limit", "connector");
  plan.speedLimitMbps = firstNumber(map, "speed_limit_mbps", "speed_limit");
  const Json& mode = valueAt(map, "purchase_mode");
  if (!mode.is_null()) plan.purchaseMode = jsonTextForm(mode);
  plan.durationDays = anyNumber(map, "duration_days");
  const Json& fixed = valueAt(map, "fixed_price");
  // A "price" of the wrong kind does no harm when "fixed_price" has a value, because only the
  // chosen key is read.
  plan.fixedPrice = anyNumber(map, fixed.is_null() ? "price" : "fixed_price");
  return plan;
}

Plan parsePlanItem(const Json& map) {
  try {
    return Plan::fromJson(map);
  } catch (const FormatException&) {
    // Thrown from inside the handler, a second FormatException leaves this function; an item that
    // is not a map fails both readings this way.
    return strictPlan(map);
  }
}

}  // namespace kq
