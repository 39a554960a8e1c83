#pragma once
// The security start-up: once per process, the secure store, the airport configuration, the device
// identity and the request key, in the order the build's client transport asks for and within the
// budgets the start-up gate relies on; background housekeeping follows a successful run. The steps
// call into other services through SecurityServices, so order, budgets and marks stay here and
// tests drive them with fakes. UI thread only.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/account/auth_gate_budgets.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/init_guard.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/service_exceptions.h"

namespace kq {

class StartupTimeline;

struct SecurityInitResult {
  bool success = false;
  std::optional<std::string> message;  // only on failure

  static SecurityInitResult ok() { return {true, std::nullopt}; }
  static SecurityInitResult failure(std::string message) { return {false, std::move(message)}; }
  bool operator==(const SecurityInitResult&) const = default;
};

struct AirportInitOutcome {
  bool ok = false;
  std::optional<AirportConfigError> error;  // absent on success
};

// What the steps call. An absent step does nothing, except where its comment says otherwise.
struct SecurityServices {
  std::optional<ClientBootstrapTransportMode> mode;  // the build's; none when it names no known mode
  std::function<QCoro::Task<void>()> secureStorageEnsureInitialized;
  std::function<std::string()> secureStorageStatus;
  // The airport service's guarded initialisation: the V3 bootstrap, or the legacy fetch.
  std::function<QCoro::Task<AirportInitOutcome>()> airportInitGuarded;
  std::function<std::optional<ClientBootstrapFailure>()> lastBootstrapFailure;
  std::function<bool()> usesFallbackBootstrap;
  std::function<QCoro::Task<void>()> deviceManagerInitialize;
  // Provider re-selection with the device id the device manager now holds.
  std::function<QCoro::Task<void>()> reselectProvider;
  // The device id migration's passes, answering their outcome text. Absent: the migration is not
  // available in this build and the pass answers "skip:unavailable".
  std::function<QCoro::Task<std::string>()> deviceIdFirstPass;
  std::function<QCoro::Task<std::string>()> deviceIdSecondPass;
  // The encrypted client's initialisation with its start-up flag set.
  std::function<QCoro::Task<void>()> encryptedHttpInitialize;

  // Legacy path only.
  std::function<void()> bindMiddleware;
  std::function<QCoro::Task<std::optional<std::string>>(std::string key)> secureRead;
  std::function<QCoro::Task<void>(std::string key)> secureDelete;
  std::function<QCoro::Task<void>()> restoreCachedAirportConfig;

  // Background housekeeping.
  std::function<QCoro::Task<void>()> cleanupOldTempFiles;
  std::function<QCoro::Task<void>()> anomalyDetectionInit;
  std::function<std::optional<bool>()> crashReportSetting;  // none: never set
  std::function<QCoro::Task<void>()> uploadPendingReports;
  std::function<QCoro::Task<void>()> uploadNativeDumps;
  std::function<QCoro::Task<void>()> cleanupStaleCrashReports;

  // The local identity reset in progress, if any; the start-up waits for it first.
  std::function<std::optional<SharedTask<void>>()> identityResetInProgress;
};

class Security {
 public:
  static constexpr std::chrono::milliseconds kBackgroundDelay{3000};
  static constexpr std::chrono::milliseconds kStepBudget{8000};

  Security(StartupTimeline& timeline, Clock& clock, SecurityServices services);
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  // Concurrent callers share one run; a success is kept, a failure lets the next call run again.
  // Errors inside the phases become a failure result.
  QCoro::Task<SecurityInitResult> initialize();
  QCoro::Task<SecurityInitResult> runPhases();
  QCoro::Task<SecurityInitResult> runV3Phases();
  QCoro::Task<void> initAirportAtStartup();
  QCoro::Task<void> initEncryptedHttpAtStartup();
  QCoro::Task<void> migrateRsaKeys();
  void scheduleBackgroundTasks();
  QCoro::Task<void> runBackgroundTasks();

  // The run in progress, for the local identity reset; none between runs.
  std::optional<SharedTask<SecurityInitResult>> runningStartup() const { return running_; }
  // Back to "not run": the local identity reset calls it after waiting for a running start-up.
  void reset() { guard_.reset(); }

 private:
  QCoro::Task<SecurityInitResult> trackedRun();
  QCoro::Task<SecurityInitResult> runLegacyPhases();
  std::string elapsed(std::chrono::steady_clock::time_point since) const;

  StartupTimeline& timeline_;
  Clock& clock_;
  SecurityServices services_;
  InitGuard<SecurityInitResult> guard_;
  std::optional<SharedTask<SecurityInitResult>> running_;
  std::uint64_t runSeq_ = 0;
  TimerHandle backgroundTimer_;
};

// Waits at most 750 ms for the work; a failure or the time-out goes to the handler. Never fails.
QCoro::Task<void> awaitBriefly(std::function<void(std::exception_ptr)> onFailure, QCoro::Task<void> work,
                               Clock& clock);
// Attaches the failure handlers and returns at once; a first failure without a handler is ignored.
void logFailuresOf(QCoro::Task<void> first, QCoro::Task<void> second, std::function<void(std::exception_ptr)> onSecond,
                   std::function<void(std::exception_ptr)> onFirst = {});

// The text, cut to its first 240 characters and "..." once it has 242 or more.
std::string trimDetail(const std::string& text);

template <typename T>
QCoro::Task<T> withStartupStepTimeout(QCoro::Task<T> task, Clock& clock = Clock::system()) {
  try {
    co_return co_await withTimeout(std::move(task), kStartupStepBudget, clock);
  } catch (const TimeoutException&) {
    throw StartupStepTimeout(kStartupStepBudget);
  }
}

// The error the gate raises for a failed result.
StateError securityFailureError(const SecurityInitResult& result);

// Tracked temporary files, each perhaps with a pending delete timer.
class TempFileTracker {
 public:
  static TempFileTracker& instance();
  void track(const std::filesystem::path& path) { tracked_.insert(path.string()); }
  void setTimer(const std::filesystem::path& path, TimerHandle timer) { timers_[path.string()] = std::move(timer); }
  bool isTracked(const std::filesystem::path& path) const { return tracked_.count(path.string()) != 0; }
  // Cancels its timer, deletes the file when it exists and forgets the path, also when the delete
  // failed. Throws the delete's error.
  void deleteFile(const std::filesystem::path& path);

 private:
  std::set<std::string> tracked_;
  std::map<std::string, TimerHandle> timers_;
};

// The regular files of this user directly in `folder` whose name passes `match` and that were last
// changed before `cutoff`. Links are never followed and other users' files never chosen, since the
// temporary folder is shared.
std::vector<std::filesystem::path> oldOwnFiles(const std::filesystem::path& folder,
                                               const std::function<bool(const std::string& name)>& match,
                                               std::chrono::system_clock::time_point cutoff);

// Deletes our stale temporary files ("tessoran_*.tmp" older than a day). Errors end it silently.
void cleanupOldTempFiles(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                         TempFileTracker& tracker = TempFileTracker::instance());

}  // namespace kq
