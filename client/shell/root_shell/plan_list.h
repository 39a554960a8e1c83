#pragma once
// The plans the subscription tab offers, read from the panel action "plan.list" with the shop's
// plan reader, and a narrower reading of the root shell's own where that fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/shop/plan.h"

namespace kq {

// The narrower fallback of the root shell: the plan's id, name, traffic, prices and content, each
// of the right type or absent. Throws FormatException when "id" or "transfer_enable" is present but
// not an integer, a price is not an integer, or "name" or "content" is not text.
Plan planFromJsonLenient(const nlohmann::ordered_json& map);

// The panel's plan list in its order, each entry read by Plan::fromJson, else as above; one entry
// that neither reads fails the whole list (FormatException).
std::vector<Plan> readPlanList(const std::vector<nlohmann::ordered_json>& items);

// none for none; a text trimmed (none when empty); a list or map as its JSON text; else its text.
std::optional<std::string> textOrJson(const nlohmann::ordered_json& value);

}  // namespace kq
