/*
 * Turns order maps with varying key names and status words into one record form, and turns the
 * record's raw values into display text. The list and detail readers both go through
 * parseOrderRecord, which settles the keys and the status code but keeps amounts and times as they
 * came. Those are interpreted later, by the amount and time functions, which answer none, "--" or
 * the original text for input that does not read. The one error thrown here is for a detail answer
 * whose "order" is neither a map nor null.
 */
#include "client/shop/order_record.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/shop/plan.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Null counts as absent, so a later key can still win: {"trade_no": null, "oid": 7} gives 7. The
// pointer refers into `map` and is valid only as long as the map is unchanged.
const Json* firstGiven(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = map.find(key);
    if (it != map.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

int statusCode(const Json* value) {
  if (value && (value->is_number_integer() || value->is_number_unsigned())) {
    // Compared as unsigned first, so a number beyond the signed range is turned down without a
    // conversion.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > 4) return 2;
    const std::int64_t v = value->get<std::int64_t>();
    return v >= 0 && v <= 4 ? static_cast<int>(v) : 2;
  }
  if (!value) return 2;
  // Other kinds are matched by their text, so a code sent as "3" counts like the number 3.
  const std::string text = toLowerAscii(trimmed(jsonTextForm(*value)));
  static const std::vector<std::pair<std::vector<const char*>, int>> words = {
      {{"pending", "0"}, 0},
      {{"processing", "1"}, 1},
      {{"cancelled", "canceled", "failed", "refunded", "2"}, 2},
      {{"completed", "paid", "success", "succeeded", "3"}, 3},
      {{"discounted", "4"}, 4},
  };
  for (const auto& [list, code] : words)
    for (const char* w : list)
      if (text == w) return code;
  // An unknown word reads as cancelled, so it counts neither as pending nor as paid.
  return 2;
}

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Seconds are cut off, not rounded. The fields are taken in the zone `at` already has, so callers
// convert first.
std::string dateTimeText(const QDateTime& at) {
  const QDate d = at.date();
  const QTime t = at.time();
  return std::to_string(d.year()) + "-" + twoDigits(d.month()) + "-" + twoDigits(d.day()) + " " + twoDigits(t.hour()) +
         ":" + twoDigits(t.minute());
}

// The platform's date range, in seconds either side of the epoch.
constexpr std::int64_t kDateRangeSeconds = 8'640'000'000'000;

}  // namespace

// Input that is no map gives the defaults: number "", amount 0, status 2, the rest null. Parsing a
// finished record again yields the same record.
OrderRecord parseOrderRecord(const Json& input) {
  static const Json emptyMap = Json::object();
  const Json& map = input.is_object() ? input : emptyMap;
  auto given = [&](std::initializer_list<const char*> keys, Json fallback) {
    const Json* v = firstGiven(map, keys);
    return v ? *v : fallback;
  };
  // A "plan" map wins; otherwise "plan_name" is wrapped as {"name": ...}, so readers find the name
  // in one place.
  Json plan = nullptr;
  if (auto it = map.find("plan"); it != map.end() && it->is_object())
    plan = *it;
  else if (const Json* name = firstGiven(map, {"plan_name"}))
    plan = Json{{"name", *name}};
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // entries.
  OrderRecord r = Json::object();
  r["trade_no"] = given({"trade_no", "tradeNo", "oid"}, "");
  r["total_amount"] = given({"total_amount", "totalAmount", "amount"}, 0);
  r["status"] = statusCode(firstGiven(map, {"status"}));
  r["created_at"] = given({"created_at", "createdAt"}, nullptr);
  r["plan"] = std::move(plan);
  r["period"] = given({"period"}, nullptr);
  r["type"] = given({"type"}, nullptr);
  r["plan_id"] = given({"plan_id", "planId"}, nullptr);
  r["paid_at"] = given({"paid_at", "paidAt"}, nullptr);
  return r;
}

// A record is a plain JSON map that may not come from the parser, so kind and range are checked
// before the cast.
OrderStatus orderStatusOf(const OrderRecord& record) {
  auto it = record.find("status");
  if (it == record.end() || !it->is_number_integer()) return OrderStatus::cancelled;
  const auto v = it->get<std::int64_t>();
  return v >= 0 && v <= 4 ? static_cast<OrderStatus>(v) : OrderStatus::cancelled;
}

std::optional<double> parseOrderAmount(const Json& value) {
  double amount = 0;
  if (value.is_number()) {
    amount = value.get<double>();
  } else if (value.is_string()) {
    // from_chars, not stod: the process locale may write decimals with a comma.
    std::string text = trimmed(value.get<std::string>());
    // from_chars takes no leading plus, so one is removed; a second one makes the text unreadable.
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    if (text.empty() || text[0] == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), amount);
    // The whole text must be consumed: "12,5" stops at the comma and is refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", which are turned down here.
  if (!std::isfinite(amount) || amount < 0) return std::nullopt;
  return amount;
}

std::string formatOrderAmount(const Json& value) {
  const auto amount = parseOrderAmount(value);
  if (!amount) return "--";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", *amount / 100.0);
  return buffer;
}

// A missing or malformed "items" gives an empty list, the same as no orders; entries that are no
// maps are skipped.
std::vector<OrderRecord> readOrderList(const Json& data) {
  std::vector<OrderRecord> out;
  if (!data.is_object()) return out;
  auto it = data.find("items");
  if (it == data.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_object()) out.push_back(parseOrderRecord(item));
  return out;
}

OrderRecord readOrderDetail(const Json& data) {
  if (data.is_object()) {
    auto it = data.find("order");
    // A null "order" counts as absent, and the answer itself is then read as the record.
    if (it != data.end() && !it->is_null()) {
      if (!it->is_object()) throw FormatException("order.detail order is not a map");
      return parseOrderRecord(*it);
    }
  }
  return parseOrderRecord(data);
}

// Takes currency units, unlike the record's cents. Rounding matters: 0.29 * 100 is slightly below
// 29, and truncation would give 28.
std::int64_t wholeCents(double currencyUnits) { return std::llround(currencyUnits * 100.0); }

std::string formatOrderTime(const Json& value) {
  if (value.is_null()) return "--";
  if (value.is_number_integer()) {
    // Capped instead of converted, since a huge unsigned value could turn negative; the range
    // check below then rejects it.
    const std::int64_t seconds = value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX
                                     ? INT64_MAX
                                     : value.get<std::int64_t>();
    if (seconds > kDateRangeSeconds || seconds < -kDateRangeSeconds) return "--";
    return dateTimeText(QDateTime::fromSecsSinceEpoch(seconds).toLocalTime());
  }
  if (!value.is_string()) return value.dump();
  const std::string text = value.get<std::string>();
  static const QRegularExpression iso(QStringLiteral(
      R"(^\s*(\d{4,})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
  const QRegularExpressionMatch m = iso.match(QString::fromStdString(text));
  if (!m.hasMatch()) return text;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).isEmpty() ? 0 : m.captured(6).toInt());
  // The pattern checks only digit counts, so 2024-02-30 gets this far and is returned as written.
  if (!date.isValid() || !time.isValid()) return text;
  const QString zone = m.captured(7);
  // Without a zone the text is shown as written: no local-time rules may move it.
  if (zone.isEmpty()) return dateTimeText(QDateTime(date, time, Qt::UTC));
  int offset = 0;
  if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
    // Without the colon, "+08:00" becomes "+0800": hours at position 1, minutes at 3. "+08" has no
    // minutes.
    const QString digits = QString(zone).remove(u':');
    const int hours = digits.mid(1, 2).toInt();
    const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
    offset = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
  }
  // The offset is subtracted to reach UTC: 07:08 at +08:00 is 23:08 on the day before.
  return dateTimeText(QDateTime(date, time, Qt::UTC).addSecs(-offset));
}

}  // namespace kq
