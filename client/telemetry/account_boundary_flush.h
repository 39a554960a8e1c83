#pragma once
// What the telemetry does when a signed-in account ends: a last delivery of the operational
// outbox and, when given, of the flow uploader, side by side within their 2 s each; then the flow
// uploader's reset and the service's reset for the next account; when something was left behind,
// the outbox timer starts again from its first step after the boundary. Never throws.
#include <qcoro/qcorotask.h>

namespace kq {

class EventReportService;
class FlowObservabilityUploader;

QCoro::Task<void> flushTelemetryAtAccountBoundary(EventReportService& service, FlowObservabilityUploader* flows = nullptr);

}  // namespace kq
