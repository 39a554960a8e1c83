#include "client/telemetry/account_boundary_flush.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/event_report_service.h"

namespace kq {

QCoro::Task<void> flushTelemetryAtAccountBoundary(EventReportService& service) {
  const bool flushed = co_await service.operational().flushBeforeAccountBoundary();
  try {
    co_await service.resetForAccountBoundary();
  } catch (...) {
    appLog("[AuthGate] Connection telemetry cleanup failed: " + errorText(std::current_exception()));
  }
  if (!flushed) service.flushAfterAccountBoundary();
}

}  // namespace kq
