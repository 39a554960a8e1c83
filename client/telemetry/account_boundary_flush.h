#pragma once
// What the telemetry does when a signed-in account ends: a last delivery of the operational
// outbox within its 2 s, then the service's reset for the next account; when something was left
// behind, the outbox timer starts again from its first step after the boundary. Never throws.
#include <qcoro/qcorotask.h>

namespace kq {

class EventReportService;

QCoro::Task<void> flushTelemetryAtAccountBoundary(EventReportService& service);

}  // namespace kq
