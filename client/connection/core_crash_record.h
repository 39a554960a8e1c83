#pragma once
// The records a core failure leaves for support: the crash report of a failed core start, the
// error breadcrumb of an abnormal engine exit, and the record uploaded for a stored crash report
// with the V3 client operation "client.crash.report".
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class CrashReport;
class DiagTrail;

// Captures a "mird_core_failure" report with {"failure_type", "socks_port", "http_port", "engine",
// "last_error"}; the core's last error is redacted and cut to 1024 characters. A failed health
// check is only logged: it is not a crash.
QCoro::Task<void> recordCoreFailure(CrashReport& reports, std::string failureType, std::string message,
                                    std::optional<std::string> coreLastError, int socksPort, int httpPort);

// What the unexpected-stop handling knows of an abnormal engine exit.
struct EngineExit {
  std::optional<std::string> trigger;  // becomes the breadcrumb's stage, e.g. "dravi_state_stopped"
  std::optional<nlohmann::ordered_json> detail;  // a map; sanitised by the trail
};
// Error breadcrumb kind "engine_exit", code "KQ-C207", context "ne-abnormal-exit". Never throws.
void recordEngineExit(DiagTrail& trail, const EngineExit& exit) noexcept;
// Into the process's installed trail; nothing while none is installed.
void recordEngineExit(const EngineExit& exit) noexcept;

// The values a crash upload record takes where the stored report lacks them.
struct CrashUploadEnvironment {
  std::string appVersion;
  std::string buildNumber;
  std::string buildCommit;
  std::string coreHash;
  std::string osVersion;
  std::function<std::chrono::system_clock::time_point()> now;
  // This build's settings, the platform's version text and the system clock.
  static CrashUploadEnvironment current();
};

// The upload record of a stored crash report (keys in upload order). `osType` is the stored
// report's platform, or the running platform's lower-case name.
nlohmann::ordered_json buildCrashUploadRecord(const nlohmann::ordered_json& stored, const std::string& deviceId,
                                              const std::string& osType,
                                              const CrashUploadEnvironment& environment = CrashUploadEnvironment::current());

// Sends a V3 client operation and returns the panel's answer map.
using ClientOperationSender =
    std::function<QCoro::Task<nlohmann::ordered_json>(std::string operation, nlohmann::ordered_json body)>;

// Keeps the allow-listed keys (an "extra" stands in for a missing "extra_data") and sends them as
// "client.crash.report". StateError "client crash report has no durable crash_id" before any
// request when "crash_id" is not a non-empty text.
QCoro::Task<nlohmann::ordered_json> sendClientCrashReport(nlohmann::ordered_json record, ClientOperationSender send);

}  // namespace kq
