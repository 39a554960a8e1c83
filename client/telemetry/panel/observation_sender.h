#pragma once
// How client observations reach the panel: the V3 operations of the ingest, through the action
// client, or, for the pre-auth ingest while the V3 client scope cannot be loaded, through the
// client-owned route of the mutation service. Every answer must be a terminal acknowledgement.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class ActionClient;
class ClientMutationService;

struct ObservationRoutes {
  ActionClient& actions;
  ClientMutationService& mutations;
  std::function<QCoro::Task<bool>()> canUseV3ClientScope;
  std::function<std::int64_t()> accountGeneration;
  bool v3Selected = isV3Observation();

  // Whether this build's transport mode is V3 (the only one it serves).
  static bool isV3Observation();
};

// The checked acknowledgement; raises StateError, ObservationPartialRejection and the transport's
// failures. No retry here: the senders' gates decide.
QCoro::Task<nlohmann::ordered_json> sendClientObservation(ObservationRoutes& routes, std::string operation,
                                                          nlohmann::ordered_json body);

// A flow upload body as a "flow" ingest through sendClientObservation; the panel's data.
QCoro::Task<nlohmann::ordered_json> sendFlowObservation(ObservationRoutes& routes, nlohmann::ordered_json body);

// sendClientObservation of the pre-auth or the ordinary ingest, with the body built from params.
QCoro::Task<nlohmann::ordered_json> ingestEvents(ObservationRoutes& routes, nlohmann::ordered_json params, bool preAuth);

}  // namespace kq
