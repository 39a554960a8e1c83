/*
 * Sends client observations to the panel and returns its answer once checked. The ingest and flow
 * entry points only build a body and choose an operation; both then pass through one function that
 * picks the route and checks the response against the request.
 */
#include "client/telemetry/panel/observation_sender.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/client_mutation_service.h"
#include "client/telemetry/ingest_protocol.h"

namespace kq {

using json = nlohmann::ordered_json;

bool ObservationRoutes::isV3Observation() {
  return clientBootstrapTransportModeFromBuild() == ClientBootstrapTransportMode::v3Required;
}

QCoro::Task<json> sendClientObservation(ObservationRoutes& routes, std::string operation, json body) {
  if (!routes.v3Selected) throw StateError("client observation V3 not selected");
  json data;
  // The scope check is awaited for pre-auth only, and a missing one counts as usable. The body is
  // passed on without a move because the response check below still reads it.
  if (operation == "client.telemetry.preauth" && routes.canUseV3ClientScope && !co_await routes.canUseV3ClientScope()) {
    data = co_await routes.mutations.sendManifestOwnedAction(operation, body, routes.accountGeneration());
  } else {
    data = co_await routes.actions.query(operation, body);
  }
  co_return checkObservationResponse(operation, data, body);
}

QCoro::Task<json> ingestEvents(ObservationRoutes& routes, json params, bool preAuth) {
  auto body = buildIngestBody(params);
  co_return co_await sendClientObservation(routes, preAuth ? "client.telemetry.preauth" : "client.telemetry.ingest",
                                           std::move(body));
}

QCoro::Task<json> sendFlowObservation(ObservationRoutes& routes, json body) {
  json ingest = buildFlowIngestBody(body);
  co_return co_await sendClientObservation(routes, "client.telemetry.ingest", std::move(ingest));
}

}  // namespace kq
