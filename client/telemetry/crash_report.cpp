#include "client/telemetry/crash_report.h"

#include <chrono>

#include "client/foundation/async/clock.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/iso_time.h"

namespace kq {

namespace {
CrashReport*& instanceSlot() {
  static CrashReport* slot = nullptr;
  return slot;
}
CrashReport::SummaryProvider& summarySlot() {
  static CrashReport::SummaryProvider slot;
  return slot;
}
}  // namespace

CrashReport& CrashReport::instance() {
  if (!instanceSlot()) instanceSlot() = new LocalCrashQueue(appSupportDir() / "crash_logs", Clock::system());
  return *instanceSlot();
}

void CrashReport::setInstance(CrashReport* report) { instanceSlot() = report; }

void CrashReport::setSummaryProvider(SummaryProvider provider) { summarySlot() = std::move(provider); }

nlohmann::ordered_json CrashReport::withSummary(nlohmann::ordered_json extra) {
  if (!extra.is_object()) extra = nlohmann::ordered_json::object();
  if (!summarySlot()) return extra;
  try {
    const nlohmann::ordered_json summary = summarySlot()();
    if (!summary.is_object()) return extra;
    for (const auto& [key, value] : summary.items())
      if (!extra.contains(key)) extra[key] = value;
  } catch (...) {
    // A summary is an extra; the report goes out without it.
  }
  return extra;
}

LocalCrashQueue::LocalCrashQueue(std::filesystem::path folder, Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

QCoro::Task<void> LocalCrashQueue::capture(CrashCapture report) {
  std::string trail;
  if (report.breadcrumbs) {
    trail = *report.breadcrumbs;
  } else {
    for (const auto& crumb : DiagBreadcrumbs::instance().entries()) trail += "[" + crumb.category + "] " + crumb.message + "\n";
  }
  nlohmann::ordered_json doc{{"v", 1},
                             {"crash_type", report.crashType},
                             {"timestamp", formatIsoUtc(clock_.now())},
                             {"error_message", report.errorMessage},
                             {"stack_trace", report.stackTrace},
                             {"extra", withSummary(report.extra)},
                             {"breadcrumbs", trail}};
  ensurePrivateDir(folder_);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch()).count();
  auto file = folder_ / ("report_" + std::to_string(micros) + "_" + std::to_string(sequence_++) + ".json");
  // Error texts and paths may carry bytes that are not UTF-8; they are replaced, never the report lost.
  writeFileAtomic(file, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  appLog("[CrashReport] queued " + report.crashType);
  co_return;
}

void LocalCrashQueue::uploadPendingReports() {
  appLog("[CrashReport] upload not available in this build; " + std::to_string(pendingCount()) + " report(s) kept");
}

std::size_t LocalCrashQueue::pendingCount() const {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
    if (entry.path().extension() == ".json") ++n;
  return n;
}

}  // namespace kq
