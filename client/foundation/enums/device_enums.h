#pragma once
// Device identity: registration errors, hardware ids and device-id migration.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(DeviceRegisterError, limitExceeded, invalidDevice, networkError, unknown);
KQ_ENUM(HardwareIdStatus, ok, absent, failed);
KQ_WIRE_ENUM(DeviceIdMigrationAction, 
             (commit, unavailable, notEligible, credentialRejected, rateLimited, replay, replayNow,
             replayNewTimestamp, newOperation, superseded, operationConflict, routeUnavailable, invalidRequest,
             invalidResponse, unknownCode),
             "committed", "unavailable", "not_eligible", "credential_rejected", "rate_limited", "replay",
             "replay_now", "replay_timestamp", "new_operation", "superseded", "operation_conflict",
             "route_unavailable", "invalid_request", "invalid_response", "unknown_code");
KQ_ENUM(DeviceIdMigrationState, backoff, prepared, committed, done);
KQ_ENUM(DeviceIdMigrationRelogin, pending, done, none);
KQ_ENUM(WaivedValueState, readable, absent, unopenable, pending);

}  // namespace kq
