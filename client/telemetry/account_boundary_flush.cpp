/*
 * Ends telemetry for an account in a fixed order: both flushes run together, the resets follow one
 * after the other, and a gap is recorded last. Two flags carry the flush results past the resets
 * and decide whether anything is recorded. The service and the uploader are held by reference and
 * pointer, so both must outlive the coroutine.
 */
#include "client/telemetry/account_boundary_flush.h"

#include <vector>

#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/flow_observability_uploader.h"

namespace kq {

QCoro::Task<void> flushTelemetryAtAccountBoundary(EventReportService& service, FlowObservabilityUploader* flows,
                                                  AccountBoundaryTeardown teardown) {
  std::vector<QCoro::Task<bool>> flushes;
  flushes.push_back(service.operational().flushBeforeAccountBoundary());
  if (flows) flushes.push_back(flows->flushBeforeAccountBoundary());
  bool lifecycleFlushed = false;
  // Without an uploader this starts as true, so a missing uploader never counts as a gap.
  bool flowsFlushed = !flows;
  try {
    const std::vector<bool> results = co_await whenAll(std::move(flushes));
    lifecycleFlushed = results.at(0);
    if (flows) flowsFlushed = results.at(1);
  } catch (...) {
    // Neither flush throws; should one, the boundary still goes on, as not flushed.
  }
  // Each reset has its own try block, so a failure here still lets the service reset run.
  if (flows) {
    try {
      co_await flows->resetForAccountBoundary();
    } catch (...) {
      appLog("[AuthGate] Flow observability cleanup failed: " + errorText(std::current_exception()));
    }
  }
  try {
    co_await service.resetForAccountBoundary();
  } catch (...) {
    appLog("[AuthGate] Connection telemetry cleanup failed: " + errorText(std::current_exception()));
  }
  if (lifecycleFlushed && flowsFlushed) co_return;
  co_await service.recordTeardownGap(std::move(teardown.sessionIds), std::move(teardown.outcome), !lifecycleFlushed,
                                     !flowsFlushed);
  service.flushAfterAccountBoundary();
}

}  // namespace kq
