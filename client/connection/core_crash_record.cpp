/*
 * Builds the records a core failure leaves behind and prepares stored crash reports for upload. A
 * failed start goes through recordCoreFailure into the crash report service, while an abnormal
 * engine exit becomes an entry in the diagnostic trail. For an upload, buildCrashUploadRecord
 * first merges a stored report with defaults, then sendClientCrashReport filters the result down
 * to the permitted keys and hands it to the sender. A missing crash_id gets an empty default in
 * the first step, which the second step refuses.
 */
#include "client/connection/core_crash_record.h"

#include <array>
#include <string_view>
#include <utility>

#include "client/device/identity/device_identity_platform.h"
#include "client/foundation/build_commit.h"
#include "client/foundation/build_config.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// Counted in UTF-16 units, not bytes. The truncation marker comes on top of this limit, so a cut
// text is 1024 + 14 = 1038 units long.
constexpr std::size_t kLastErrorChars = 1024;
constexpr std::size_t kCrashMessageChars = 2048;

// A field added to buildCrashUploadRecord is not sent unless its key is listed here too; device_id
// and timestamp are not listed and are dropped. The array size must match the list, since spare
// slots would become empty keys.
constexpr std::array<std::string_view, 15> kCrashReportKeys{
    "crash_id",         "app_version", "build_number",  "build_commit", "core_hash",
    "os_type",          "os_version",  "tunnel_connected", "crash_type", "crash_message",
    "error_message",    "stack_trace", "logs",          "breadcrumbs",  "extra_data"};

// A stored value counts as missing when absent or null.
const nlohmann::ordered_json* storedValue(const nlohmann::ordered_json& stored, const char* key) {
  if (!stored.is_object()) return nullptr;
  const auto it = stored.find(key);
  if (it == stored.end() || it->is_null()) return nullptr;
  // Points into `stored`, so the result is valid just as long as that document lives unchanged.
  return &*it;
}

}  // namespace

// The texts are taken by value because a coroutine can outlive the caller's arguments; `reports`
// is a reference and must stay alive until the task finishes.
QCoro::Task<void> recordCoreFailure(CrashReport& reports, std::string failureType, std::string message,
                                    std::optional<std::string> coreLastError, int socksPort, int httpPort) {
  if (failureType == "health_check_failed") {
    appLog("[MirdCore] Not recording health_check_failed as crash: " + message);
    co_return;
  }
  CrashCapture capture;
  capture.crashType = "mird_core_failure";
  capture.errorMessage = std::move(message);
  capture.extra = {{"failure_type", failureType}, {"socks_port", socksPort}, {"http_port", httpPort}, {"engine", "mird_ffi"}};
  if (coreLastError && !coreLastError->empty()) {
    // Redaction runs before the cut: cutting first could split an address so that it is no longer
    // recognised, and the limit applies to the redacted text.
    std::string lastError = LogRedactor::redact(*coreLastError);
    if (utf16Length(lastError) > kLastErrorChars) lastError = truncateUtf16(lastError, kLastErrorChars) + "...[truncated]";
    capture.extra["last_error"] = std::move(lastError);
  }
  co_await reports.capture(std::move(capture));
}

void recordEngineExit(DiagTrail& trail, const EngineExit& exit) noexcept {
  ErrorTrailEntry entry;
  entry.context = "ne-abnormal-exit";
  entry.code = "KQ-C207";
  entry.kind = "engine_exit";
  entry.stage = exit.trigger;
  entry.detail = exit.detail;
  recordErrorBreadcrumb(trail, entry);
}

void recordEngineExit(const EngineExit& exit) noexcept {
  // Reads the installed pointer once, so the check and the use concern the same trail.
  if (DiagTrail* trail = DiagTrail::installed()) recordEngineExit(*trail, exit);
}

CrashUploadEnvironment CrashUploadEnvironment::current() {
  CrashUploadEnvironment environment;
  environment.appVersion = std::string(build::kAppVersion);
  environment.buildNumber = std::string(build::kBuildNumber);
  environment.buildCommit = std::string(build::buildCommit());
  environment.coreHash = std::string(build::kCoreHash);
  environment.osVersion = DeviceIdentityPlatform::createNative()->osVersion().value_or("");
  // Called when a record is built, not when the environment is made, and replaceable to get a
  // fixed time.
  environment.now = [] { return std::chrono::system_clock::now(); };
  return environment;
}

nlohmann::ordered_json buildCrashUploadRecord(const nlohmann::ordered_json& stored, const std::string& deviceId,
                                              const std::string& osType, const CrashUploadEnvironment& environment) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  // A stored value wins and keeps its JSON type; the fallback is used for absent or null. Keys
  // keep their insertion order, so the order of these calls is the upload order.
  const auto put = [&](const char* key, nlohmann::ordered_json fallback) {
    const auto* value = storedValue(stored, key);
    record[key] = value ? *value : std::move(fallback);
  };
  const auto* errorValue = storedValue(stored, "error_message");
  // A value that is not text counts as empty here, so it yields neither an error_message nor a
  // derived crash_message.
  const std::string errorMessage = errorValue && errorValue->is_string() ? errorValue->get<std::string>() : "";

  put("crash_id", "");
  put("device_id", deviceId);
  put("crash_type", "unknown");
  put("app_version", environment.appVersion);
  put("build_number", environment.buildNumber);
  put("build_commit", environment.buildCommit);
  put("core_hash", environment.coreHash);
  put("os_type", osType);
  put("os_version", environment.osVersion);
  put("stack_trace", "");
  put("logs", errorMessage);
  if (!errorMessage.empty()) record["error_message"] = errorMessage;
  if (const auto* crashMessage = storedValue(stored, "crash_message")) {
    record["crash_message"] = *crashMessage;
  } else {
    // Without a newline, find gives npos and substr takes the whole text. Trimming precedes the
    // cut, so leading spaces do not use up the limit. A message that starts with a newline has an
    // empty first line and sets no crash_message.
    std::string firstLine = trimmed(std::string_view(errorMessage).substr(0, errorMessage.find('\n')));
    firstLine = truncateUtf16(firstLine, kCrashMessageChars);
    if (!firstLine.empty()) record["crash_message"] = std::move(firstLine);
  }
  put("breadcrumbs", "");
  // Has no default: a missing key means the state is unknown, which is different from false.
  if (const auto* connected = storedValue(stored, "tunnel_connected")) record["tunnel_connected"] = *connected;
  if (const auto* extra = storedValue(stored, "extra")) {
    record["extra_data"] = *extra;
  } else if (const auto* extraData = storedValue(stored, "extra_data")) {
    record["extra_data"] = *extraData;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(environment.now().time_since_epoch()).count();
  put("timestamp", seconds);
  return record;
}

QCoro::Task<nlohmann::ordered_json> sendClientCrashReport(nlohmann::ordered_json record, ClientOperationSender send) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (record.is_object()) {
    for (const auto key : kCrashReportKeys) {
      const auto it = record.find(std::string(key));
      if (it != record.end()) body[std::string(key)] = *it;
    }
    // Tests for the key, not its value: an extra_data that is present but null still keeps "extra"
    // out.
    if (!body.contains("extra_data")) {
      const auto extra = record.find("extra");
      if (extra != record.end() && !extra->is_null()) body["extra_data"] = *extra;
    }
  }
  const auto crashId = body.find("crash_id");
  // A record that is not an object left the body empty and ends here as well. The type test must
  // come before get_ref, which throws its own error on a non-text value.
  if (crashId == body.end() || !crashId->is_string() || crashId->get_ref<const std::string&>().empty())
    throw StateError("client crash report has no durable crash_id");
  co_return co_await send("client.crash.report", std::move(body));
}

}  // namespace kq
