/*
 * Wires the diagnostic upload's callbacks to the mutation service and key manager, which are
 * captured by reference and must outlive the returned environment.
 */
#include "client/telemetry/panel/diag_upload_routes.h"

#include "client/panel/client_mutation_service.h"
#include "client/panel/panel_errors.h"
#include "client/secure_storage/key_manager.h"

namespace kq {

using json = nlohmann::ordered_json;

DiagUpload::Environment diagUploadEnvironment(ClientMutationService& mutations, KeyManager& keys,
                                              std::function<std::int64_t()> accountGeneration) {
  DiagUpload::Environment env;
  env.transport = [&mutations, accountGeneration](std::string action, json params) -> QCoro::Task<json> {
    // Read on each send, not at construction, so an operation carries the generation current when
    // it starts; a missing callback gives 0.
    const std::int64_t generation = accountGeneration ? accountGeneration() : 0;
    co_return co_await mutations.sendManifestOwnedAction(std::move(action), std::move(params), generation);
  };
  env.signedIn = [&keys]() -> QCoro::Task<bool> {
    const auto token = co_await keys.sessionToken();
    // An empty token counts as signed out.
    co_return token && !token->empty();
  };
  env.retryAfter = [](const std::vector<std::string>& values) { return parseRetryAfter(values); };
  return env;
}

}  // namespace kq
