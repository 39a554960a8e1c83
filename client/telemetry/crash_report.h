#pragma once
// Crash reports: an uncaught error or a fatal condition becomes a small, redacted JSON report in the
// "crash_logs" folder, uploaded by a later run and deleted once the panel has taken it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class Clock;

struct CrashCapture {
  std::string crashType;
  std::string errorMessage;  // empty: none given
  std::string stackTrace;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // Replaces the breadcrumb trail when set (start-up reports carry the timeline text).
  std::optional<std::string> breadcrumbs;
};

class CrashReport {
 public:
  virtual ~CrashReport() = default;
  // True when the report was written or is a repeat inside the dedupe window. Never throws.
  virtual QCoro::Task<bool> capture(CrashCapture report) = 0;
  // Starts uploading pending reports; returns at once.
  virtual void uploadPendingReports() = 0;
  // A capture nobody waits for.
  void captureDetached(CrashCapture report, std::string what);

  // The report the telemetry wiring installs at start-up (tests install their own). Before that,
  // or once cleared, a stand-in that records nothing and answers false, so no capture is taken
  // for recorded.
  static CrashReport& instance();
  static void setInstance(CrashReport* report);  // nullptr: back to the stand-in

  // The process-wide summary of the running session (the connection service registers one):
  // its keys are added to a report's extra fields that lack them. UI thread only.
  using SummaryProvider = std::function<nlohmann::ordered_json()>;
  static void setSummaryProvider(SummaryProvider provider);
  // The report's extra fields with the summary's non-null missing keys added; a failing provider adds none.
  static nlohmann::ordered_json withSummary(nlohmann::ordered_json extra);

  // The crash redactor: e-mails, IPs, home folders, secrets, UUIDs and phone numbers, keeping
  // stack-frame addresses, build ids and hexadecimal numbers. Separate from LogRedactor.
  static std::string redact(std::string_view text);
  // Deletes the regular files of `dir` whose names pass the filter, last modified before `cutoff`.
  // Never throws.
  static void cleanupOld(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff,
                         const std::function<bool(const std::string&)>& nameFilter, const std::string& label);
  // Longer than `limit` UTF-16 units: the first `limit` followed by "...[truncated]".
  static std::string truncate(std::string_view text, std::size_t limit);
  // A stack text as a report carries it: redacted, then cut to 4096.
  static std::string redactedStack(std::string_view text);
};

// Crash tests end the process after a durable step of the reports, the dumps or the marker
// ("capture_written", "dump_sealed", "dump_zeroed", "dump_upload_accepted", "report_upload_accepted",
// "marker_written"); no hook is set outside them.
void setCrashStepHookForTesting(std::function<void(std::string_view step)> hook);
void crashStep(std::string_view step);

// The temporary an atomic write killed before its rename leaves (".<name>.<random>.tmp"), of a
// file whose name starts with `prefix`.
bool isStrayTemporary(std::string_view name, std::string_view prefix);

// What the store reports of its troubles, for a report's "secure_storage_state".
struct SecureStoreTrouble {
  std::string summary;
  std::vector<std::pair<std::string, int>> warnings;  // oldest first, with their counts
  std::string launchId;
};

// The extra map of a report: the store's trouble, the session summary, each value sanitised,
// the priority keys first, bounded to 64 keys and 16384 bytes of JSON.
nlohmann::ordered_json sanitizeCrashExtra(nlohmann::ordered_json extra, const std::optional<SecureStoreTrouble>& trouble);

// A stored report as the upload sends it: the crash id from the file name when it has none. A report
// of the earlier local queue ("report_*" files) was written in clear and without bounds: only its
// own fields are kept, its texts and extra map redacted and cut as a capture does, its ISO time in
// Unix seconds. Throws for a file that is not a JSON object.
nlohmann::ordered_json readPendingReport(std::string_view bytes, const std::string& stem);

struct CrashReportEnvironment {
  std::filesystem::path folder;  // "crash_logs"
  std::string platform;          // the running platform's name
  std::function<std::string()> deviceId;
  std::function<std::string()> osVersion;
  std::function<QCoro::Task<bool>()> tunnelActive;  // empty: left out
  std::function<std::optional<SecureStoreTrouble>()> secureStoreTrouble;
  // The upload parameters of a stored report for a device id and platform.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& report, const std::string& deviceId,
                                       const std::string& platform)>
      uploadParams;
  // AuthApi::reportCrash: the panel's answer; raises its failures.
  std::function<QCoro::Task<nlohmann::ordered_json>(nlohmann::ordered_json params)> reportCrash;
};

class CrashReportService final : public CrashReport {
 public:
  static constexpr std::size_t kMaxPending = 10;
  static constexpr auto kDedupeWindow = std::chrono::seconds(60);
  static constexpr auto kMaxAge = std::chrono::hours(24 * 7);

  CrashReportService(CrashReportEnvironment environment, Clock& clock);

  QCoro::Task<bool> capture(CrashCapture report) override;
  void uploadPendingReports() override;
  QCoro::Task<void> uploadPending();
  QCoro::Task<bool> uploadReport(nlohmann::ordered_json report);

  const std::filesystem::path& crashDir();
  std::vector<std::filesystem::path> pendingReports() const;
  // Deletes reports last modified more than 7 days before now.
  void cleanupOld();
  // The build, platform, OS and device fields every report carries, in record order.
  nlohmann::ordered_json identityFields() const;

 private:
  void remember(const std::string& key, std::chrono::steady_clock::time_point now);
  QCoro::Task<std::optional<bool>> tunnelState();

  CrashReportEnvironment env_;
  Clock& clock_;
  unsigned counter_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> recentCrashes_;
  bool dirReady_ = false;
};

}  // namespace kq
