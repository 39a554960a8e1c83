/*
 * Runs the start-up steps that come before the rest of the program, one after another, and marks
 * their progress on the timeline. The settings, secure storage and networking steps handle their
 * own failures, so the start-up goes on without them; an error from the steps before them reaches
 * run(), which reports it and throws it again. Failures are saved as exception pointers and
 * handled after the catch block, because C++ does not allow co_await inside a handler. The secure
 * storage migration runs detached and may outlast the ordered steps.
 */
#include "client/shell/startup/startup_prerequisites.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/shell/startup/startup_timeline.h"

namespace kq {

namespace {
// Start-up debug lines: silent in a normal run, kept in the log when a debug-log session is on.
void prerequisiteDebugLine(const std::string& text) { appLog(text); }
}  // namespace

// The timeline and the clock are kept as references, so they must outlive this object and the work
// it starts.
StartupPrerequisites::StartupPrerequisites(StartupTimeline& timeline, Clock& clock, StartupServices services)
    : timeline_(timeline), clock_(clock), services_(std::move(services)) {}

// Completes when the ordered steps, the core host and the hooks are done, or fails with the
// original error after trying to report it.
QCoro::Task<void> StartupPrerequisites::run() {
  std::exception_ptr failure;
  try {
    // A QCoro task starts when it is called, so the steps are already under way when the device
    // class mark is written.
    auto ordered = runOrderedPrerequisites();
    // The device class probe beside the steps completes at once on the desktop: every device is "standard".
    timeline_.mark("device_class.standard");
    co_await std::move(ordered);
    if (services_.startEventReportFlush) services_.startEventReportFlush();
    try {
      // A standard exception here is logged and the start-up goes on; the ready mark is then
      // missing from the timeline.
      if (services_.coreHostInit) co_await services_.coreHostInit();
      timeline_.mark("core_host.mode.ready");
    } catch (const std::exception& e) {
      prerequisiteDebugLine("[Main] core host mode resolution failed: " + errorText(e));
    }
    if (services_.wireBundleRuntimeHooks) services_.wireBundleRuntimeHooks();
    timeline_.mark("startup.prerequisites.ready");
  } catch (...) {
    failure = std::current_exception();
  }
  // The mark comes before the report, so the timeline already shows the failure when the report is
  // made.
  if (failure) {
    timeline_.mark("startup.prerequisites.failed", errorText(failure));
    co_await submitStartupIssue("startup_prerequisite_failure", "Ordered startup prerequisites failed", failure);
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> StartupPrerequisites::runOrderedPrerequisites() {
  // An error thrown by this step or the next one ends the sequence, and the settings and storage
  // steps are not started.
  co_await runPrerequisiteStep("preferences-recovery", services_.prefsRecoveryStep);
  co_await runPrerequisiteStep("post-update-cleanup", services_.postUpdateCleanupStep);
  // The steps are named before they are awaited: g++ 12 mishandles lambdas made inside co_await.
  std::function<QCoro::Task<void>()> settings = [this] { return settingsStep(); };
  std::function<QCoro::Task<void>()> secureStorage = [this] { return secureStorageStep(); };
  std::function<QCoro::Task<void>()> systemRoute = [this] { return systemRouteRestoreStep(); };
  co_await runPrerequisiteStep("settings", settings);
  co_await runPrerequisiteStep("secure-storage", secureStorage);
  co_await runPrerequisiteStep("system-route-restore", systemRoute);
  // Says that the steps were gone through, not that they succeeded: settings and storage failures
  // are handled inside their own steps.
  timeline_.mark("startup.prerequisites.data_ready");
}

// Runs one step and marks it as slow if it passes the threshold; the step is not stopped. The name
// is taken by value because it is needed after the coroutine has been suspended. An absent action
// counts as done.
QCoro::Task<void> StartupPrerequisites::runPrerequisiteStep(std::string name, std::function<QCoro::Task<void>()> action) {
  auto slow = clock_.singleShot(kSlowThreshold, [this, name] {
    const std::string detail = "stage=" + name + " threshold_ms=" + std::to_string(kSlowThreshold.count());
    timeline_.mark("startup.prerequisite.slow", detail);
    prerequisiteDebugLine("[Main] Slow startup prerequisite: " + detail);
  });
  if (action) co_await action();
}

// Catches standard exceptions, so a report that fails or times out cannot replace the error being
// reported.
QCoro::Task<void> StartupPrerequisites::submitStartupIssue(std::string kind, std::string message, std::exception_ptr error) {
  try {
    nlohmann::ordered_json launch = nlohmann::ordered_json::object();
    try {
      // Launch details are optional: if reading them fails, the report goes out with an empty
      // object.
      if (services_.launchInfo) launch = co_await services_.launchInfo();
    } catch (const std::exception&) {
      launch = nlohmann::ordered_json::object();
    }
    std::optional<std::string> errorTextValue;
    if (error) errorTextValue = errorText(error);
    // The limit keeps a stuck report from holding up the start-up.
    co_await withTimeout(timeline_.reportStartupIssue(kind, message, true, launch, errorTextValue), kIssueReportBudget,
                         clock_);
  } catch (const std::exception& e) {
    prerequisiteDebugLine("[Main] Startup issue reporting failed: " + errorText(e));
  }
}

// A failure is reported and logged but not passed on, so secure storage still gets its turn.
QCoro::Task<void> StartupPrerequisites::settingsStep() {
  timeline_.mark("settings.init.start");
  std::exception_ptr failure;
  try {
    if (services_.settingsInit) co_await services_.settingsInit();
    timeline_.mark("settings.init.ready");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await submitStartupIssue("startup_settings_init_failure", "SettingsService.init failed", failure);
    prerequisiteDebugLine("[Main] Settings init error: " + errorText(failure));
  }
}

QCoro::Task<void> StartupPrerequisites::secureStorageStep() {
  timeline_.mark("secure_storage.init.start");
  std::exception_ptr failure;
  try {
    // Thrown so that a build without the service takes the same reporting path as a failed
    // initialisation.
    if (!services_.secureStorageKeyState) throw std::runtime_error("secure storage is not available in this build");
    co_await services_.secureStorageKeyState();
    timeline_.mark("secure_storage.init.ready", services_.secureStorageStatus ? services_.secureStorageStatus() : "");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await submitStartupIssue("startup_secure_storage_init_failure", "SecureStorageService.initializeKeyState failed",
                                failure);
    prerequisiteDebugLine("[Main] Secure storage init error: " + errorText(failure));
  }
  // Started even if the key state failed above, and not awaited, so a long migration does not
  // delay the next steps.
  if (services_.secureStorageEnsureInitialized) spawnDetached(runSecureStorageMigration(), "secure storage migration");
}

// Runs detached and uses this object's members, so the object must live until it ends.
QCoro::Task<void> StartupPrerequisites::runSecureStorageMigration() {
  std::exception_ptr failure;
  try {
    co_await services_.secureStorageEnsureInitialized();
    timeline_.mark("secure_storage.migration.ready");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  timeline_.mark("secure_storage.migration.failed", errorText(failure));
  // Without a classifier the category is empty, matches none of the three below, and the failure
  // is reported.
  const std::string category = services_.errorCategoryType ? services_.errorCategoryType(failure) : "";
  // These three categories leave just the failed mark and are not reported as issues.
  if (category == "secure_storage_locked" || category == "storage_adoption_deferred" ||
      category == "waived_identity_pending")
    co_return;
  co_await submitStartupIssue("startup_secure_storage_migration_failure",
                              "SecureStorageService off-barrier migration failed", failure);
}

// The sweep handles its own errors, so the network recovery runs even after a failed sweep.
QCoro::Task<void> StartupPrerequisites::systemRouteRestoreStep() {
  co_await sweepStaleSystemProxy();
  co_await recoverDesktopNetworking();
}

QCoro::Task<void> StartupPrerequisites::sweepStaleSystemProxy() {
  timeline_.mark("system_route.stale_sweep.start");
  if (!services_.sweepStaleSystemProxy) {
    // Nothing looked at the proxy settings, so nothing may claim they are clean.
    timeline_.mark("system_route.stale_sweep.unavailable");
    prerequisiteDebugLine("[Main] System route stale sweep unavailable in this build");
    co_return;
  }
  std::exception_ptr failure;
  try {
    const bool restored = co_await services_.sweepStaleSystemProxy();
    // Written only after the sweep has answered; if it throws, neither mark appears and the start
    // mark stands alone.
    timeline_.mark(restored ? "system_route.stale_sweep.restored" : "system_route.stale_sweep.clean");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await submitStartupIssue("startup_system_route_stale_sweep_failure", "System route stale proxy sweep failed",
                                failure);
    prerequisiteDebugLine("[Main] System route stale sweep error: " + errorText(failure));
  }
}

// Does nothing in a build without the service. Errors of any type end here, so they cannot stop
// the start-up.
QCoro::Task<void> StartupPrerequisites::recoverDesktopNetworking() {
  if (!services_.recoverDesktopNetworking) co_return;
  try {
    co_await services_.recoverDesktopNetworking();
  } catch (...) {
    // The connection has recorded and reported it, and refuses connects until a cleanup succeeds.
    prerequisiteDebugLine("[Main] Desktop network recovery failed: " + errorText(std::current_exception()));
  }
}

}  // namespace kq
