/*
 * Keeps a bounded record of start-up stages and turns start-up problems into crash records that
 * carry it. The first mark, or begin(), fixes the zero point that later times are measured from;
 * begin() also starts the watchdog and complete() cancels it. A watchdog that fires goes through
 * the same report path as other issues. That path adds marks of its own, so the order of reading
 * and marking inside it matters.
 */
#include "client/shell/startup/startup_timeline.h"

#include <cstdio>

#include "client/foundation/async/detached.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/crash_report.h"

namespace kq {

StartupTimeline::StartupTimeline(Options options) : options_(std::move(options)) {}

StartupTimeline& StartupTimeline::instance() {
  // Made on the first call and never deleted, so a mark made late in process exit still finds it.
  static auto* timeline = new StartupTimeline(Options{});
  return *timeline;
}

CrashReport& StartupTimeline::crashReport() {
  // Looked up at each use, so making the timeline does not create the process-wide crash report.
  return options_.crashReport ? *options_.crashReport : CrashReport::instance();
}

std::int64_t StartupTimeline::elapsedMs() const {
  if (!startedAt_) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->monotonicNow() - *startedAt_).count();
}

void StartupTimeline::begin() {
  if (started_) return;
  started_ = true;
  // A mark made before begin() has already set the zero point, and it is kept. The watchdog still
  // counts its 25 s from here, not from that earlier mark.
  if (!startedAt_) startedAt_ = options_.clock->monotonicNow();
  mark("startup.begin");
  // The callback holds this, so the timeline must stay at its address until the timer fires or is
  // cancelled.
  watchdog_ = options_.clock->singleShot(kWatchdog, [this] { onWatchdog(); });
}

void StartupTimeline::mark(const std::string& stage, const std::string& detail) {
  if (!startedAt_) startedAt_ = options_.clock->monotonicNow();
  lastStage_ = stage;
  char ms[32];
  // Five digits are a minimum width, not a limit: 7 gives 00007 and 123456 stays whole.
  std::snprintf(ms, sizeof ms, "%05lld", static_cast<long long>(elapsedMs()));
  std::string line = std::string(ms) + " ms | " + stage;
  auto trimmedDetail = trimmed(detail);
  if (!trimmedDetail.empty()) line += " | " + trimmedDetail;
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(line);
  DiagBreadcrumbs::instance().add("state", "startup:" + stage);
  appLog("[Startup] " + line);
}

void StartupTimeline::complete(const std::string& stage) {
  if (completed_) return;
  // Set before the mark, and the first call wins: a later call adds no line, whatever its stage.
  completed_ = true;
  mark(stage);
  watchdog_.cancel();
}

std::string StartupTimeline::text() const {
  std::string out;
  std::size_t units = 0;
  for (const auto& line : lines_) {
    std::size_t lineUnits = utf16Length(line) + 1;
    // Stops at the first line that does not fit, so a long timeline keeps its oldest lines and
    // loses the newest. The size counts UTF-16 units and one for each line break.
    if (units + lineUnits > kMaxTextChars) break;
    out += line + "\n";
    units += lineUnits;
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

void StartupTimeline::onWatchdog() {
  if (completed_) return;
  spawnDetached(reportStartupIssue("startup_timeout", "Startup did not complete before watchdog timeout"),
                "startup watchdog report");
}

QCoro::Task<void> StartupTimeline::reportStartupIssue(std::string kind, std::string message, bool upload,
                                                      nlohmann::ordered_json fields, std::optional<std::string> error,
                                                      std::optional<std::string> stack) {
  // The once-only flags are set before the first wait, so two reports started together give one record.
  if (kind == "startup_timeout") {
    if (timeoutReported_) co_return;
    timeoutReported_ = true;
  } else if (kind == "startup_security_init_failure") {
    if (securityFailureReported_) co_return;
    securityFailureReported_ = true;
  }
  // Read before the mark below, which replaces the last stage with startup.report; the record
  // would otherwise name the report itself as the current stage.
  const std::string stage = lastStage_;
  const auto elapsed = elapsedMs();
  mark("startup.report", kind + (error ? " | " + *error : ""));
  if (error) message += " | error=" + *error;
  // The error is appended before the cut, so a long message can push it out. The suffix comes on
  // top of the limit: 2048 units plus its 14 make 2062.
  if (utf16Length(message) > kMaxTextChars) message = truncateUtf16(message, kMaxTextChars) + "...[truncated]";
  // Anything but an object is dropped, so the named fields below can be set; they replace a
  // caller's fields of the same name.
  if (!fields.is_object()) fields = nlohmann::ordered_json::object();
  fields["current_stage"] = stage;
  fields["elapsed_ms"] = elapsed;
  fields["report_elapsed_ms"] = elapsedMs();
  fields["startup_completed"] = completed_;
  CrashCapture capture{kind, message, stack.value_or(""), fields, text()};  // named: g++ 12 and aggregates in co_await
  co_await crashReport().capture(std::move(capture));
  // Outside the legacy transport the record is captured but not uploaded, and this mark becomes
  // the last stage. In the legacy transport an unset crash-report setting counts as on.
  if (!options_.legacyClientTransport) {
    mark("startup.report.upload_suppressed", "non_legacy_transport");
  } else if (upload && (!options_.crashReportsEnabled || options_.crashReportsEnabled())) {
    crashReport().uploadPendingReports();
  }
}

}  // namespace kq
