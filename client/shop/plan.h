#pragma once
// One purchasable plan as the panel lists it under "plan.list": money in integer cents, traffic in
// GiB. Panel items are normalised first (short price keys, "transfer", "price" folded in), then
// read leniently; the plan store falls back to a strict reading that keeps a plan whose optional
// fields hold values of the wrong kind, with those fields cleared.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

struct Plan {
  std::int64_t id = 0;
  std::string name = "Plan";
  std::int64_t transferEnable = 0;
  std::optional<std::string> content;
  std::optional<std::int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice, threeYearPrice,
      onetimePrice, resetPrice;
  std::optional<std::int64_t> expireDays, deviceLimit, speedLimitMbps;
  std::optional<std::string> purchaseMode;
  std::optional<std::int64_t> durationDays, fixedPrice;
  bool operator==(const Plan&) const = default;

  // The lenient reading of a normalised item: numbers may be reals (truncated toward zero); any
  // other non-null value under a numeric key throws FormatException.
  static Plan fromJson(const nlohmann::ordered_json& map);
  bool isFixedShop() const { return purchaseMode && *purchaseMode == "fixed_shop"; }
};

// The item reduced to the keys a plan reads, short aliases folded into their long keys.
// FormatException when the item is not a map.
nlohmann::ordered_json normalizePlanItem(const nlohmann::ordered_json& item);
// Plan::fromJson, else the strict fallback, whose FormatException reaches the caller.
Plan parsePlanItem(const nlohmann::ordered_json& map);
// A text with a non-blank character unchanged; a list or map as JSON text; other values as their
// trimmed text; none for null and blank.
std::optional<std::string> normalizePlanContent(const nlohmann::ordered_json& value);
// The text form of a JSON value: a text as itself, anything else as its JSON.
std::string jsonTextForm(const nlohmann::ordered_json& value);

namespace AuthApi {
// "items" of the "plan.list" answer, normalised: an empty list when it is not a list; entries that
// are not maps are skipped. A failed request propagates.
QCoro::Task<std::vector<nlohmann::ordered_json>> listPlans(
    std::function<QCoro::Task<nlohmann::ordered_json>(std::string action)> query);
}  // namespace AuthApi

}  // namespace kq
