/*
 * Reads the panel's plans with the full reader and falls back to a narrower one, entry by entry.
 * Its helpers separate an absent field from one of the wrong type: the first gives none, the
 * second throws FormatException. textOrJson is independent of the plans and turns a JSON value
 * into text for display or none.
 */
#include "client/shell/root_shell/plan_list.h"

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

std::string trimmedLine(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<std::int64_t> integerField(const nlohmann::ordered_json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  // The JSON library reads 10.0 as a floating-point number, so such a price is refused and not
  // rounded.
  if (!it->is_number_integer() && !it->is_number_unsigned()) throw FormatException(std::string("Plan ") + key + " is not an integer");
  // A value above INT64_MAX would turn negative in the conversion below.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw FormatException(std::string("Plan ") + key + " is out of range");
  return it->get<std::int64_t>();
}

std::optional<std::string> planTextField(const nlohmann::ordered_json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatException(std::string("Plan ") + key + " is not text");
  return it->get<std::string>();
}

}  // namespace

Plan planFromJsonLenient(const nlohmann::ordered_json& map) {
  if (!map.is_object()) throw FormatException("Plan is not a map");
  Plan plan;
  // Id, name and traffic fall back to zero or empty text. Prices and content stay absent, so no
  // price differs from a price of 0.
  plan.id = integerField(map, "id").value_or(0);
  plan.name = planTextField(map, "name").value_or("");
  plan.transferEnable = integerField(map, "transfer_enable").value_or(0);
  plan.monthPrice = integerField(map, "month_price");
  plan.quarterPrice = integerField(map, "quarter_price");
  plan.halfYearPrice = integerField(map, "half_year_price");
  plan.yearPrice = integerField(map, "year_price");
  plan.content = planTextField(map, "content");
  return plan;
}

std::vector<Plan> readPlanList(const std::vector<nlohmann::ordered_json>& items) {
  std::vector<Plan> plans;
  plans.reserve(items.size());
  for (const auto& item : items) {
    try {
      // Only a FormatException leads to the second reader; other exceptions leave the function.
      plans.push_back(Plan::fromJson(item));
    } catch (const FormatException&) {
      plans.push_back(planFromJsonLenient(item));
    }
  }
  return plans;
}

std::optional<std::string> textOrJson(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text;
  if (value.is_string()) {
    text = trimmedLine(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    try {
      // An empty list gives "[]" and not none. dump throws on text that is not valid UTF-8, and
      // such a value counts as none.
      return value.dump();
    } catch (...) {
      return std::nullopt;
    }
  } else {
    text = trimmedLine(value.dump());
  }
  if (text.empty()) return std::nullopt;
  return text;
}


}  // namespace kq
