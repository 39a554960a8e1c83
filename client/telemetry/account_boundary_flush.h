#pragma once
// What the telemetry does when a signed-in account ends: a last delivery of the operational
// outbox and, when given, of the flow uploader, side by side within their 2 s each; then the flow
// uploader's reset and the service's reset for the next account; when something was left behind,
// each drained connect session records the gap and the outbox timer starts again from its first
// step after the boundary. Never throws.
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

class EventReportService;
class FlowObservabilityUploader;

// The connect sessions the boundary drained (the active one first) and why the account ended.
struct AccountBoundaryTeardown {
  std::vector<std::string> sessionIds;
  std::string outcome;
};

QCoro::Task<void> flushTelemetryAtAccountBoundary(EventReportService& service, FlowObservabilityUploader* flows = nullptr,
                                                  AccountBoundaryTeardown teardown = {});

}  // namespace kq
