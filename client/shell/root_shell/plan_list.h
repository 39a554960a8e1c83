#pragma once
// The plans the subscription tab offers, read from the panel action "plan.list". The shop's full
// plan reader is not built yet; the lenient reading below is what stands when it fails: the plan's
// id, name, traffic, prices and content, each of the right type or absent.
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
  std::string name;
  std::int64_t transferEnable = 0;
  std::optional<std::int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice;
  std::optional<std::string> content;
  bool operator==(const Plan&) const = default;

  // Throws FormatException when "id" or "transfer_enable" is present but not an integer, a price is
  // not an integer, or "name" or "content" is not text.
  static Plan fromJsonLenient(const nlohmann::ordered_json& map);
};

// The panel's plan list in its order, each entry read as above; one entry of the wrong kind fails
// the whole list (FormatException).
std::vector<Plan> readPlanList(const std::vector<nlohmann::ordered_json>& items);

// none for none; a text trimmed (none when empty); a list or map as its JSON text; else its text.
std::optional<std::string> textOrJson(const nlohmann::ordered_json& value);

namespace PlanApi {
// "items" of the "plan.list" answer; an empty list when it is not a list; its map elements.
QCoro::Task<std::vector<nlohmann::ordered_json>> listPlans(
    std::function<QCoro::Task<nlohmann::ordered_json>(std::string action)> query);
}  // namespace PlanApi

}  // namespace kq
