#pragma once
// The process's routes of client observations: the action client, the mutation service, the V3
// client scope check and the account generation.
#include "client/telemetry/panel/observation_sender.h"

namespace kq {

ObservationRoutes& observationRoutes();

}  // namespace kq
