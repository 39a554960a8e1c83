#pragma once
// Telemetry and diagnostics: debug-log sessions, triggers, event levels.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(DebugLogTransportMode, localOnly, legacyRemote, unavailable);
KQ_ENUM(DebugLogSessionType, airportTwoFactor, localDiagnostic);
KQ_WIRE_ENUM(DiagTrigger, 
             (connectFailed, activationFailed, apiRepeatedFailure, ruleLoadFailed, neAbnormalExit, previousCrash,
             previousKilled),
             "connect_failed", "activation_failed", "api_repeated_failure", "rule_load_failed",
             "ne_abnormal_exit", "previous_crash", "previous_killed");
KQ_ENUM(DiagUploadOutcome, uploaded, deferred, dropped, kept, unsupported, idle);
KQ_WIRE_ENUM(EventLevel, (info, warning, critical),
             "info", "warning", "critical");
KQ_ENUM(OperationalEventUploadDisposition, preAuth, authenticated, waitForAccount, discardWrongAccount);

}  // namespace kq
