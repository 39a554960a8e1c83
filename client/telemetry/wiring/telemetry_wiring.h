#pragma once
// The production telemetry services: the operational error outbox in the logs folder under the
// error journal's key, and the event report service over the panel's observation operations, the
// device manager's ids and this build's identity. wireTelemetry installs the crash report service
// as the process's CrashReport, gives the certificate pinning its event sink and ends the 2FA
// debug-log session before every rise of the login generation.
#include "client/telemetry/build_info.h"

namespace kq {

class SecureLogger;
class SessionDataCache;

void wireTelemetry();
// An account change cancels a debug-log enable in flight and ends a 2FA session: the process's
// session cache and secure logger, or the given ones.
void wireDebugLogSessionEnd();
void endDebugLogSessionsAtLoginChange(SessionDataCache& cache, SecureLogger& logger);

// This build's pattern-checked identity, with the native core's version and the OS version.
BuildInfoMap thisBuildInfo();

}  // namespace kq
