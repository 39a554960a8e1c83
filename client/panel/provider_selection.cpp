/*
 * Turns the provider's contract into a selection that says which query path to use, and answers
 * from such a selection whether a single mutation may take V3. The native core judges the contract
 * at the clock's time; the client adds its ids, asks the core about the mutations in its own
 * catalogue, and checks ABI, validator and routes itself before it keeps a V3 decision. The
 * mutation entries are stored as the core gave them, so their details are compared with the
 * catalogue only in allowsV3Mutation.
 */
#include "client/panel/provider_selection.h"

#include <chrono>

#include "client/core/core_caps.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/query_route.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMutationsTextLimit = 65536;
constexpr std::int64_t kRuleSubscriptionResponseBytes = 4194304;
constexpr std::int64_t kMutationResponseBytes = 65536;


// Without a usable V3 route the selection falls back to V2 when the provider allows it, and is
// blocked otherwise.
json blockUnlessV2Fallback(const json& selection, const std::string& reason, const std::string& airportId,
                           const std::string& installationId) {
  // Both outcomes start from the plain fallback, so nothing of the core's answer is passed on, and
  // v2_fallback_allowed is false even where V2 was allowed.
  json fallback = fallbackSelection(reason, airportId, installationId);
  if (valueAt(selection, "v2_fallback_allowed") == true && valueAt(selection, "fallback_path") == kV2QueryPath) {
    return fallback;
  }
  fallback["decision"] = "blocked";
  fallback["query_path"] = nullptr;
  fallback["fallback_path"] = nullptr;
  return fallback;
}

bool routesConsistent(const json& selection) {
  // A missing key and a null value differ: null means no fallback and passes when
  // v2_fallback_allowed is false, while a missing key is refused whatever the flag says.
  if (!selection.contains("fallback_path")) return false;
  const json& fallbackPath = selection["fallback_path"];
  const json& fallbackAllowed = valueAt(selection, "v2_fallback_allowed");
  if (fallbackPath != kV2QueryPath && !fallbackPath.is_null()) return false;
  if (fallbackPath.is_null() && fallbackAllowed != false) return false;
  return valueAt(selection, "query_path") == kV3QueryPath && fallbackAllowed.is_boolean();
}

}  // namespace

json fallbackSelection(const std::string& reason, const std::string& airportId,
                       const std::optional<std::string>& installationId) {
  json selection = {{"decision", "use_v2"},
                    {"reason_code", reason},
                    {"contract_version", nullptr},
                    {"contract_revision", nullptr},
                    {"core_abi_version", nullptr},
                    {"schema_version", nullptr},
                    {"authenticated_read_actions", json::array()},
                    {"query_path", kV2QueryPath},
                    {"fallback_path", kV2QueryPath},
                    {"v2_fallback_allowed", false},
                    {"_client_airport_id", airportId}};
  if (installationId) selection["_client_installation_id"] = *installationId;
  return selection;
}

QCoro::Task<json> resolveProviderSelection(ZuvavOroz& core, Clock& clock, std::optional<json> contract,
                                           std::string airportId, std::string installationId) {
  if (!contract) co_return fallbackSelection("provider_v3_not_advertised", airportId);
  if (trimBlank(airportId).empty() || trimBlank(installationId).empty()) {
    co_return fallbackSelection("provider_v3_installation_identity_unknown", airportId);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  if (!core.loaded() && !co_await core.initialize()) {
    co_return fallbackSelection("provider_v3_core_contract_unavailable", airportId, installationId);
  }
  // A clock before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge time: -1 would become 18446744073709551615. It is raised to 0 first.
  json selection = core.selectProviderV3Contract(*contract, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
  const bool validatorBound = core.hasSlot("dravi_provider_v3_validate_response_v1");
  selection["_client_airport_id"] = airportId;
  selection["_client_installation_id"] = installationId;
  // Set before the decision is looked at, so a refusal by the core carries the list too. The
  // fallbacks further down are built anew and do not have it.
  selection["identity_mutations"] = providerMutationSelections(core, identityMutationsJson(*contract));
  if (valueAt(selection, "decision") != "use_v3") co_return selection;
  const json& abi = valueAt(selection, "core_abi_version");
  // The type is checked as well because the JSON library compares numbers across types and would
  // take 2.0 as equal to 2.
  if (!abi.is_number_integer() || abi != 2) {
    co_return blockUnlessV2Fallback(selection, "provider_v3_core_abi_unsupported", airportId, installationId);
  }
  if (!validatorBound) {
    co_return blockUnlessV2Fallback(selection, "provider_v3_response_validator_unavailable", airportId, installationId);
  }
  if (!routesConsistent(selection)) throw ProviderV3ContractIncompatibility("provider_v3_route_contract_invalid");
  co_return selection;
}

std::optional<std::string> identityMutationsJson(const json& contract) {
  const json& mutations = valueAt(valueAt(contract, "identity"), "mutations");
  if (!mutations.is_array()) return std::nullopt;
  for (const json& item : mutations) {
    // One entry that is not a map discards the whole list, not just that entry.
    if (!item.is_object()) return std::nullopt;
  }
  std::string text = mutations.dump();
  if (text.size() > kMutationsTextLimit) return std::nullopt;
  return text;
}

json providerMutationSelections(ZuvavOroz& core, const std::optional<std::string>& mutationsJson) {
  json admitted = json::array();
  if (!mutationsJson) return admitted;
  for (const ClientMutationCatalogueEntry& entry : ClientMutationCatalogue::entries()) {
    json answer = core.selectProviderV3Mutation(entry.action, *mutationsJson);
    // Only the types of the details are checked here, so an entry with an unexpected path or limit
    // is still admitted. The action must be repeated exactly, which ties the answer to the
    // question.
    if (valueAt(answer, "decision") == "use_v3" && valueAt(answer, "action") == entry.action &&
        valueAt(answer, "path").is_string() && valueAt(answer, "requires_session").is_boolean() &&
        valueAt(answer, "durable").is_boolean() && valueAt(answer, "max_response_bytes").is_number_integer()) {
      admitted.push_back(std::move(answer));
    }
  }
  return admitted;
}

MutationRouteExpectation MutationRouteExpectation::of(const ClientMutationCatalogueEntry& entry) {
  return {entry.path(), entry.route == ClientMutationRoute::session, entry.effect == ClientMutationEffect::effect,
          isRuleSubscriptionAction(entry.action) ? kRuleSubscriptionResponseBytes : kMutationResponseBytes};
}

bool MutationRouteExpectation::matches(const json& routeEntry) const {
  const json& session = valueAt(routeEntry, "requires_session");
  const json& isDurable = valueAt(routeEntry, "durable");
  const json& maxBytes = valueAt(routeEntry, "max_response_bytes");
  // Without the type checks a limit of 65536.0 would equal 65536. The match is exact in both
  // directions: a smaller limit than expected is refused just like a larger one.
  return valueAt(routeEntry, "path") == path && session.is_boolean() && session == requiresSession &&
         isDurable.is_boolean() && isDurable == durable && maxBytes.is_number_integer() && maxBytes == maxResponseBytes;
}

bool ProviderSelection::allowsV3Mutation(const std::string& action, const json* selection) {
  if (!selection || valueAt(*selection, "decision") != "use_v3") return false;
  const json& mutations = valueAt(*selection, "identity_mutations");
  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(action);
  if (!mutations.is_array() || !entry) return false;
  for (const json& item : mutations) {
    // The first entry for the action decides; a later matching duplicate is not reached.
    if (item.is_object() && valueAt(item, "action") == action) return MutationRouteExpectation::of(*entry).matches(item);
  }
  return false;
}

void validateV3ResponseStrict(ZuvavOroz& core, const std::string& action, const std::string& answerText) {
  // Without fallback the core's decision is acceptance or a raised reason.
  core.validateProviderV3Response(action, false, 200, answerText);
}

}  // namespace kq
