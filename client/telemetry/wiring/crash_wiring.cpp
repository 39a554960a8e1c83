/*
 * Builds the process's crash report service and its native dump handler from the application's
 * folders, device, tunnel and secure storage. Both are created on first use and live until the
 * process exits. Reports leave through AuthApi::reportCrash, which sends them over the shared
 * observation routes, and the dump handler is built on top of the report service.
 */
#include "client/telemetry/wiring/crash_wiring.h"

#include "client/connection/core_crash_record.h"
#include "client/core/core_path_resolver.h"
#include "client/connection/tunnel.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/net/net_settings.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/native_dumps.h"
#include "client/telemetry/wiring/observation_routes.h"

namespace kq {

namespace {

std::string currentDeviceId() { return DeviceManager::instance().deviceId().value_or(""); }

// Gives nothing when storage has no warnings, so a trouble record has at least one. Each warning
// is paired with its own count: one seen three times is a single entry with 3, not three entries.
std::optional<SecureStoreTrouble> secureStoreTrouble() {
  auto& status = SecureStorageStatus::instance();
  if (status.warnings().empty()) return std::nullopt;
  SecureStoreTrouble trouble;
  trouble.summary = status.describe();
  for (const auto& warning : status.warnings()) trouble.warnings.emplace_back(warning, status.warningCount(warning));
  trouble.launchId = SecureStorage::instance().launchId();
  return trouble;
}

}  // namespace

// The inner lambda captures nothing and fetches the routes when it is called, so it stays valid
// however long the send is suspended.
QCoro::Task<nlohmann::ordered_json> AuthApi::reportCrash(nlohmann::ordered_json params) {
  co_return co_await sendClientCrashReport(std::move(params), [](std::string operation, nlohmann::ordered_json body) {
    return sendClientObservation(observationRoutes(), std::move(operation), std::move(body));
  });
}

// The environment is assembled by a lambda called on the spot. If that throws, for instance while
// finding the folder, the static stays uninitialised, the exception reaches the caller and the
// next call tries again; wireTelemetry catches it.
CrashReportService& crashReportService() {
  static CrashReportService service(
      [] {
        CrashReportEnvironment env;
        env.folder = appSupportDir() / "crash_logs";
        env.platform = std::string(net_settings::kPlatformName);
        // Device id, OS version, tunnel state and storage trouble are given as functions, so they
        // are read when the service asks. The folder and the platform are fixed at construction.
        env.deviceId = currentDeviceId;
        env.osVersion = [] { return PlatformProfile::instance().osVersionName().value_or(""); };
        env.tunnelActive = []() -> QCoro::Task<bool> { co_return Tunnel::instance().isTunnelActive(); };
        env.secureStoreTrouble = secureStoreTrouble;
        env.uploadParams = [](const nlohmann::ordered_json& report, const std::string& deviceId,
                              const std::string& platform) { return buildCrashUploadRecord(report, deviceId, platform); };
        env.reportCrash = AuthApi::reportCrash;
        return env;
      }(),
      Clock::system());
  return service;
}

// The order of the statics matters: enc and held come before the dumps object that uses them. Held
// must be static because the folder lambda names it without a capture and passes it to
// coreCrashDir on each call, so a value kept there lasts between calls.
NativeDumps& nativeDumps() {
  static CrashDumpEnc enc({[](std::string key) { return SecureStorage::instance().readBytes(std::move(key)); },
                           [](std::string key, CrashDumpEnc::Bytes bytes) {
                             return SecureStorage::instance().writeBytes(std::move(key), std::move(bytes));
                           }});
  static std::optional<std::filesystem::path> held;
  static NativeDumps dumps([] { return coreCrashDir(held, appSupportDir); }, enc, crashReportService(), Clock::system());
  return dumps;
}

}  // namespace kq
