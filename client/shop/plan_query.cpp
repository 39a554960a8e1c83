// The panel's plan list, read through the caller's query. Apart from the plan readers so that the
// fuzz build, whose clang cannot lay out coroutine frames, takes the readers without it.
#include "client/shop/plan.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace AuthApi {
QCoro::Task<std::vector<Json>> listPlans(std::function<QCoro::Task<Json>(std::string action)> query) {
  const Json data = co_await query("plan.list");
  std::vector<Json> out;
  if (!data.is_object()) co_return out;
  auto it = data.find("items");
  if (it == data.end() || !it->is_array()) co_return out;
  for (const auto& item : *it)
    if (item.is_object()) out.push_back(normalizePlanItem(item));
  co_return out;
}
}  // namespace AuthApi

}  // namespace kq
