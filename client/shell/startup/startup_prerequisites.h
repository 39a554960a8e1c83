#pragma once
// The work that must be done, in order, before the start-up gate may read settings, the secure
// store or the system proxy state. Each step reports its own failure and the chain goes on; a
// step slower than 20 s is reported once and never cut short.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

class StartupTimeline;

// What the steps call in the services they prepare.
struct StartupServices {
  std::function<QCoro::Task<void>()> prefsRecoveryStep;
  std::function<QCoro::Task<void>()> postUpdateCleanupStep;
  std::function<QCoro::Task<void>()> settingsInit;
  // Secure store: key state (awaited), its one-line status, and the full initialisation that
  // runs beside the rest; the category of a migration failure decides whether it is reported.
  std::function<QCoro::Task<void>()> secureStorageKeyState;
  std::function<std::string()> secureStorageStatus;
  std::function<QCoro::Task<void>()> secureStorageEnsureInitialized;
  std::function<std::string(std::exception_ptr)> errorCategoryType;
  // True when a system proxy left behind by a crash was restored; none until a sweep exists.
  std::function<QCoro::Task<bool>()> sweepStaleSystemProxy;
  // The connection's recovery of the desktop proxy record an unclean exit left, run at every start
  // whatever the session: a start signed out or on the issue screen gives the desktop back too.
  // Fails when the record could not be restored; the connection keeps it for a retry.
  std::function<QCoro::Task<void>()> recoverDesktopNetworking;
  std::function<QCoro::Task<void>()> coreHostInit;
  std::function<void()> startEventReportFlush;
  std::function<void()> wireBundleRuntimeHooks;
  // launch_id and storage_mode for issue reports; an empty object when unavailable.
  std::function<QCoro::Task<nlohmann::ordered_json>()> launchInfo;
};

class StartupPrerequisites {
 public:
  static constexpr std::chrono::milliseconds kSlowThreshold{20000};
  static constexpr std::chrono::milliseconds kIssueReportBudget{2000};

  StartupPrerequisites(StartupTimeline& timeline, Clock& clock, StartupServices services);

  // Completes when every step has run; fails only when the runner itself fails.
  QCoro::Task<void> run();
  QCoro::Task<void> runOrderedPrerequisites();
  QCoro::Task<void> runPrerequisiteStep(std::string name, std::function<QCoro::Task<void>()> action);
  // Reports a start-up issue, waiting at most 2 s; never fails.
  QCoro::Task<void> submitStartupIssue(std::string kind, std::string message, std::exception_ptr error = nullptr);

  QCoro::Task<void> settingsStep();
  QCoro::Task<void> secureStorageStep();
  // The stale-proxy sweep, then the desktop network recovery; neither failure stops the other.
  QCoro::Task<void> systemRouteRestoreStep();

 private:
  QCoro::Task<void> runSecureStorageMigration();
  QCoro::Task<void> sweepStaleSystemProxy();
  QCoro::Task<void> recoverDesktopNetworking();

  StartupTimeline& timeline_;
  Clock& clock_;
  StartupServices services_;
};

}  // namespace kq
