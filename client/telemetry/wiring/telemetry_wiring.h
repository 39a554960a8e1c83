#pragma once
// The production telemetry services: the operational error outbox in the logs folder under the
// error journal's key, and the event report service over the panel's observation operations, the
// device manager's ids and this build's identity. wireTelemetry installs the crash report service
// as the process's CrashReport and gives the certificate pinning its event sink.
#include "client/telemetry/build_info.h"

namespace kq {

void wireTelemetry();

// This build's pattern-checked identity, with the native core's version and the OS version.
BuildInfoMap thisBuildInfo();

}  // namespace kq
