#pragma once
// The provider V3 selection: which API the airport's provider contract lets this installation use,
// as judged by the native core, with the mutations the provider accepts on V3. The selection is a
// JSON map; once returned it is an immutable value, persisted in the airport configuration.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/panel/client_mutation_catalogue.h"

namespace kq {

class Clock;
class ZuvavOroz;

// A "use_v2" selection without any provider detail; the installation id only when given.
nlohmann::ordered_json fallbackSelection(const std::string& reason, const std::string& airportId,
                                         const std::optional<std::string>& installationId = std::nullopt);

// Raises ProviderV3ContractIncompatibility "provider_v3_route_contract_invalid" when the core
// accepts V3 with routes that do not fit together.
QCoro::Task<nlohmann::ordered_json> resolveProviderSelection(ZuvavOroz& core, Clock& clock,
                                                             std::optional<nlohmann::ordered_json> contract,
                                                             std::string airportId, std::string installationId);

// The JSON text of the contract's identity mutations, when they are a list of maps of at most
// 64 KiB.
std::optional<std::string> identityMutationsJson(const nlohmann::ordered_json& contract);
// The core's admitted route entry for every catalogue action, in catalogue order.
nlohmann::ordered_json providerMutationSelections(ZuvavOroz& core, const std::optional<std::string>& mutationsJson);

// What the provider's route manifest must say of a catalogue entry for the client to agree.
struct MutationRouteExpectation {
  std::string path;
  bool requiresSession;
  bool durable;
  std::int64_t maxResponseBytes;

  static MutationRouteExpectation of(const ClientMutationCatalogueEntry& entry);
  bool matches(const nlohmann::ordered_json& routeEntry) const;
};

class ProviderSelection {
 public:
  // True when the selection lets this catalogue action go to its V3 path.
  static bool allowsV3Mutation(const std::string& action, const nlohmann::ordered_json* selection);
};

// The core's answer check with status 200 and no fallback; anything but acceptance raises.
void validateV3ResponseStrict(ZuvavOroz& core, const std::string& action, const std::string& answerText);

}  // namespace kq
