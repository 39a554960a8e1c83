#include "client/rule_subscriptions/rule_upload_budget.h"

#include <nlohmann/json.hpp>

#include "client/panel/client_mutation_catalogue.h"

namespace kq {
namespace {

// The id, operation id, name, action, accepted versions and the keys and brackets around them.
constexpr std::int64_t kParamsOverhead = 1024;

}  // namespace

std::int64_t ruleEntryUploadBudget(const std::string& action) {
  const ClientMutationCatalogueEntry* route = ClientMutationCatalogue::lookup(action);
  return (route ? route->bodyBudget : 0) - kParamsOverhead;
}

// The list separator counts with each item.
std::int64_t ruleEntryUploadBytes(const RuleEntry& entry) {
  return static_cast<std::int64_t>(entry.toJson().dump().size()) + 1;
}

std::int64_t ruleRemovalUploadBytes(const std::string& host) {
  return static_cast<std::int64_t>(nlohmann::ordered_json(host).dump().size()) + 1;
}

}  // namespace kq
