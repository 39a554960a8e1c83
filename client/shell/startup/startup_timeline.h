#pragma once
// How far the start-up got and how long each step took. Every mark is a log line, a breadcrumb and
// a kept line; the kept lines travel with every start-up issue report. The timeline also owns the
// 25 s start-up watchdog. UI thread only.
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

class CrashReport;

class StartupTimeline {
 public:
  static constexpr std::size_t kMaxLines = 120;
  static constexpr std::size_t kMaxTextChars = 2048;
  static constexpr std::chrono::milliseconds kWatchdog{25000};

  struct Options {
    Clock* clock = &Clock::system();
    CrashReport* crashReport = nullptr;             // the process-wide one when null
    bool legacyClientTransport = false;             // this build's client transport is not legacy
    std::function<bool()> crashReportsEnabled;      // the crash-report setting; on when unset
  };

  explicit StartupTimeline(Options options);
  static StartupTimeline& instance();

  void begin();
  void mark(const std::string& stage, const std::string& detail = {});
  void complete(const std::string& stage);
  std::string text() const;

  const std::deque<std::string>& lines() const { return lines_; }
  const std::string& lastStage() const { return lastStage_; }
  bool started() const { return started_; }
  bool completed() const { return completed_; }
  std::int64_t elapsedMs() const;

  // The start-up gate's report: turns a start-up problem into a crash record with the timeline.
  QCoro::Task<void> reportStartupIssue(std::string kind, std::string message, bool upload = true,
                                       nlohmann::ordered_json fields = nlohmann::ordered_json::object(),
                                       std::optional<std::string> error = std::nullopt,
                                       std::optional<std::string> stack = std::nullopt);

 private:
  void onWatchdog();
  CrashReport& crashReport();

  Options options_;
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::deque<std::string> lines_;
  TimerHandle watchdog_;
  std::string lastStage_ = "boot";
  bool started_ = false;
  bool completed_ = false;
  bool timeoutReported_ = false;
  bool securityFailureReported_ = false;
};

}  // namespace kq
