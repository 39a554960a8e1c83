#pragma once
// Crash and start-up issue records. The full crash report service (capture with device context,
// native dumps, upload) comes with telemetry; until then a captured report is kept in a local
// queue in the "crash_logs" folder, so nothing reported at start-up is lost, and uploads say that
// they are not available.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class Clock;

struct CrashCapture {
  std::string crashType;
  std::string errorMessage;
  std::string stackTrace;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // Replaces the breadcrumb trail when set (start-up reports carry the timeline text).
  std::optional<std::string> breadcrumbs;
};

class CrashReport {
 public:
  virtual ~CrashReport() = default;
  virtual QCoro::Task<void> capture(CrashCapture report) = 0;
  // Starts uploading pending reports; returns at once.
  virtual void uploadPendingReports() = 0;

  static CrashReport& instance();
  static void setInstance(CrashReport* report);  // tests and later wiring

  // The process-wide summary of the running session (the connection service registers one):
  // its keys are added to a report's extra fields that lack them. UI thread only.
  using SummaryProvider = std::function<nlohmann::ordered_json()>;
  static void setSummaryProvider(SummaryProvider provider);
  // The report's extra fields with the summary's missing keys added; a failing provider adds none.
  static nlohmann::ordered_json withSummary(nlohmann::ordered_json extra);
};

// Keeps each report as one JSON file (0600) in a 0700 folder.
class LocalCrashQueue : public CrashReport {
 public:
  LocalCrashQueue(std::filesystem::path folder, Clock& clock);
  QCoro::Task<void> capture(CrashCapture report) override;
  void uploadPendingReports() override;
  std::size_t pendingCount() const;

 private:
  std::filesystem::path folder_;
  Clock& clock_;
  unsigned sequence_ = 0;
};

}  // namespace kq
