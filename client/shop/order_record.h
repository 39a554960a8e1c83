#pragma once
// Orders of the panel in one normalised form: a map of nine entries whose "status" is an
// `OrderStatus` code, whatever names and status words the panel used. Amounts are cents.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// The record's string-keyed map: "trade_no", "total_amount", "status", "created_at", "plan",
// "period", "type", "plan_id", "paid_at", in this order.
using OrderRecord = nlohmann::ordered_json;

enum class OrderStatus { pending = 0, processing = 1, cancelled = 2, completed = 3, discounted = 4 };

// Never fails on a map; anything else reads as an empty map.
OrderRecord parseOrderRecord(const nlohmann::ordered_json& map);
OrderStatus orderStatusOf(const OrderRecord& record);
inline bool isPaidStatus(OrderStatus s) { return s == OrderStatus::completed || s == OrderStatus::discounted; }
// A number, or a text holding a decimal number, of cents: finite and not negative; else none.
std::optional<double> parseOrderAmount(const nlohmann::ordered_json& value);
// In currency units with two decimals; "--" when the amount does not read.
std::string formatOrderAmount(const nlohmann::ordered_json& value);
// "order.list"'s "items": the maps among them, parsed, in order.
std::vector<OrderRecord> readOrderList(const nlohmann::ordered_json& data);
// The order record of an "order.detail" answer: its "order" object, else the answer itself.
// FormatException for an "order" entry of another kind.
OrderRecord readOrderDetail(const nlohmann::ordered_json& data);

// "yyyy-MM-dd HH:mm": seconds in local time, an ISO date-time text with a zone in UTC and one
// without as written; "--" for null; other texts unchanged, other values in their text form.
std::string formatOrderTime(const nlohmann::ordered_json& value);

// Money compares in whole cents, so a sum that is off by a fraction of a cent compares as meant.
std::int64_t wholeCents(double currencyUnits);

}  // namespace kq
