// The process's crash report: whichever the wiring or a test installed. Apart from the report's
// texts, which the fuzz build takes without the production wiring.
#include <atomic>

#include "client/foundation/log/app_log.h"
#include "client/telemetry/crash_report.h"

namespace kq {
namespace {

// Until the wiring runs nothing is stored: a capture says so instead of pretending.
class UnwiredCrashReport final : public CrashReport {
 public:
  QCoro::Task<bool> capture(CrashCapture report) override {
    appLog("[CrashReport] no crash report service installed; not recorded: " + report.crashType);
    co_return false;
  }
  void uploadPendingReports() override {}
};

std::atomic<CrashReport*>& instanceSlot() {
  static std::atomic<CrashReport*> slot{nullptr};
  return slot;
}

}  // namespace

CrashReport& CrashReport::instance() {
  if (CrashReport* report = instanceSlot().load()) return *report;
  static auto* unwired = new UnwiredCrashReport;  // error handlers may still run while the process exits
  return *unwired;
}

void CrashReport::setInstance(CrashReport* report) { instanceSlot().store(report); }

}  // namespace kq
