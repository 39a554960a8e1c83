/*
 * Fills an AuthGate::RecoveryParts with lambdas over process-wide singletons, so the gate reaches
 * secure storage, connectivity, background state and the start-up report through plain callbacks.
 * Each singleton is looked up when its callback runs, not while the struct is built. The tunnel,
 * validation, lifecycle and refresh parts are not set here.
 */
#include "client/account/auth_gate_recovery_services.h"

#include "client/account/retry_triggers.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/error_text.h"
#include "client/panel/airport_service.h"
#include "client/secure_storage/secure_storage.h"
#include "client/shell/desktop/background_reasons.h"
#include "client/shell/startup/startup_timeline.h"

namespace kq {

AuthGate::RecoveryParts productionRecoveryParts(WindowManager* window) {
  AuthGate::RecoveryParts r;
  // Captures the raw window pointer, so a non-null window must still be alive whenever the gate
  // opens the triggers.
  r.openRetryTriggers = [window](std::function<void(const std::string&)> listener) {
    RetryTriggerSources sources;
    sources.connectivity = &Connectivity::system();
    sources.background = &BackgroundReasons::instance();
    if (window) sources.watchFocus = windowFocusEvents(*window);
    return RetryTriggers::open(std::move(sources), std::move(listener));
  };
  r.uiHidden = [] { return BackgroundReasons::instance().isBackground(); };
  r.waitForUnlock = [](std::chrono::milliseconds timeout) { return SecureStorage::instance().waitForUnlock(timeout); };
  r.tryUnlockNow = [] { return SecureStorage::instance().tryUnlockNow(); };
  r.waiveDeviceIdentity = [] { return SecureStorage::instance().waiveDeviceIdentity(); };
  r.launchId = []() -> std::optional<std::string> { return SecureStorage::instance().launchId(); };
  r.storageMode = []() -> std::optional<std::string> {
    // Copied into a std::string so that the returned optional owns its text.
    return std::string(enumName(SecureStorage::instance().mode()));
  };
  r.lastBootstrapFailure = []() -> std::optional<std::string> {
    const std::optional<ClientBootstrapFailure> failure = AirportService::instance().lastBootstrapFailure();
    // An empty result tells the gate that no bootstrap failure is recorded.
    if (!failure) return std::nullopt;
    return std::string(enumName(*failure));
  };
  r.reportStartupIssue = [](std::string kind, std::string message, std::exception_ptr error,
                            nlohmann::ordered_json fields) {
    // The exception is turned into text here and goes in as the last argument, after the fields.
    return StartupTimeline::instance().reportStartupIssue(std::move(kind), std::move(message), true,
                                                          std::move(fields), errorText(error));
  };
  return r;
}

}  // namespace kq
