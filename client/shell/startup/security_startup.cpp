/*
 * Brings up the security services in a fixed order at start-up and decides which failures stop it
 * and which are only logged. initialize() waits for a running identity reset and then enters a
 * guard; the guarded run takes the legacy or the V3 phases by transport mode and turns an
 * exception into a failure result. A successful run sets a timer for background work such as crash
 * uploads. The last part finds old temporary files of this user and deletes them through a tracker
 * that also holds their timers.
 */
#include "client/shell/startup/security_startup.h"

#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "client/foundation/async/detached.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/text_units.h"
#include "client/shell/startup/startup_timeline.h"

namespace kq {

namespace {

using namespace std::chrono_literals;

void securityDebugLine(const std::string& text) { appLog(text); }

// The closure owns its prefix, since it may be called long after the caller has returned.
std::function<void(std::exception_ptr)> lineFor(std::string prefix) {
  return [prefix = std::move(prefix)](std::exception_ptr error) { securityDebugLine(prefix + errorText(error)); };
}

// Task and callback are taken by value so that they live in the coroutine's frame, which detached
// use needs. An exception from the work ends here, and without a callback it is dropped silently.
QCoro::Task<void> guarded(QCoro::Task<void> work, std::function<void(std::exception_ptr)> onFailure) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && onFailure) onFailure(failure);
}

// An unset step counts as done. The function is held by reference across the await, so it must
// outlive the task; callers pass members of `services_`, never a temporary.
QCoro::Task<void> callStep(const std::function<QCoro::Task<void>()>& step) {
  if (step) co_await step();
}

// The text for an unset pass is not an error: for the second device id pass it becomes the detail
// of the migration mark.
QCoro::Task<std::string> callPass(const std::function<QCoro::Task<std::string>()>& pass) {
  if (!pass) co_return "skip:unavailable";
  co_return co_await pass();
}

}  // namespace

// The second function tells the guard which results count. A failure returned as a value must not
// pass for a finished initialisation, so only `success` is accepted.
Security::Security(StartupTimeline& timeline, Clock& clock, SecurityServices services)
    : timeline_(timeline),
      clock_(clock),
      services_(std::move(services)),
      guard_([this] { return trackedRun(); }, [](const SecurityInitResult& result) { return result.success; }) {}

// Uses the monotonic clock, so a change of the system time cannot distort it. The cast cuts off
// fractions: 1.9 ms reads as 1.
std::string Security::elapsed(std::chrono::steady_clock::time_point since) const {
  return "elapsed_ms=" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - since).count());
}

QCoro::Task<SecurityInitResult> Security::initialize() {
  // A local identity reset in progress goes first, whatever it ends with; a new one may have
  // started meanwhile.
  while (services_.identityResetInProgress) {
    auto reset = services_.identityResetInProgress();
    // The service is asked anew in each round. Without the isDone() test, a finished reset that it
    // keeps returning would hold this loop forever.
    if (!reset || reset->isDone()) break;
    try {
      co_await *reset;
    } catch (...) {
    }
  }
  co_return co_await guard_.get();
}

QCoro::Task<SecurityInitResult> Security::trackedRun() {
  // Numbers the run so that its end can tell whether a newer one has begun.
  const std::uint64_t seq = ++runSeq_;
  SharedTask<SecurityInitResult> run(runPhases());
  // The phases can finish without ever suspending; a run that is already over is not published as
  // running.
  if (!run.isDone()) running_ = run;
  std::exception_ptr failure;
  SecurityInitResult result;
  try {
    result = co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success and failure alike, because the exception was stored first. If run 1 ends
  // after run 2 has begun, `runSeq_` is 2 and run 1 leaves the entry of its successor alone.
  if (runSeq_ == seq) running_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<SecurityInitResult> Security::runPhases() {
  std::string failure;
  try {
    // An unset mode differs from `legacy` too, so it takes the V3 path and appears there as
    // "mode=invalid". The co_await inside the try matters: returning the bare task would let its
    // exception slip past the handler.
    if (services_.mode != ClientBootstrapTransportMode::legacy) co_return co_await runV3Phases();
    co_return co_await runLegacyPhases();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  securityDebugLine("[Security] Initialization failed: " + failure);
  timeline_.mark("security.initialize.error", failure);
  co_return SecurityInitResult::failure("Security initialization failed: " + failure);
}

// An exception in phase 1 or 2 reaches runPhases() and fails the initialisation. The steps of
// phase 3 only log their failures, so the start goes on without them.
QCoro::Task<SecurityInitResult> Security::runLegacyPhases() {
  securityDebugLine("[Security] Phase 1: Core initialization...");
  timeline_.mark("security.phase1.start");
  co_await callStep(services_.secureStorageEnsureInitialized);
  timeline_.mark("security.secure_storage.ready", services_.secureStorageStatus ? services_.secureStorageStatus() : "");
  co_await callStep(services_.deviceManagerInitialize);
  timeline_.mark("security.device_manager.ready");
  if (services_.bindMiddleware) services_.bindMiddleware();
  timeline_.mark("security.middleware.bound");

  securityDebugLine("[Security] Phase 2: RSA key migration...");
  timeline_.mark("security.phase2.start");
  co_await migrateRsaKeys();
  timeline_.mark("security.rsa_migration.ready");

  securityDebugLine("[Security] Phase 3: Parallel initialization...");
  timeline_.mark("security.phase3.start");
  co_await awaitBriefly(lineFor("[Security] Cached airport branding restore failed: "),
                        callStep(services_.restoreCachedAirportConfig), clock_);
  // QCoro tasks start running when they are created, so the two steps overlap, and neither is
  // awaited here.
  QCoro::Task<void> encrypted = initEncryptedHttpAtStartup();
  QCoro::Task<void> airport = initAirportAtStartup();
  logFailuresOf(std::move(encrypted), std::move(airport), lineFor("[Security] Background airport initialization failed: "),
                lineFor("[Security] Background encrypted HTTP initialization failed: "));
  // Says that both steps were started, not that they ended; they write their own ready, timeout or
  // error marks.
  timeline_.mark("security.parallel.ready");

  securityDebugLine("[Security] Core initialization completed");
  timeline_.mark("security.initialize.ready");
  scheduleBackgroundTasks();
  co_return SecurityInitResult::ok();
}

QCoro::Task<SecurityInitResult> Security::runV3Phases() {
  const auto started = clock_.monotonicNow();
  co_await callStep(services_.secureStorageEnsureInitialized);
  timeline_.mark("security.secure_storage.ready", services_.secureStorageStatus ? services_.secureStorageStatus() : "");
  timeline_.mark("security.v3_bootstrap.start",
                 "mode=" + (services_.mode ? std::string(enumWire(*services_.mode)) : std::string("invalid")));

  AirportInitOutcome airport;
  // Awaited without a time limit, and a result that is not ok ends the initialisation. The legacy
  // path runs the same service in the background under a limit and carries on when it fails.
  if (services_.airportInitGuarded) airport = co_await services_.airportInitGuarded();
  if (!airport.ok) {
    const std::string kind = airport.error ? std::string(enumName(*airport.error)) : "unknown";
    std::optional<ClientBootstrapFailure> last;
    if (services_.lastBootstrapFailure) last = services_.lastBootstrapFailure();
    const std::string failure = last ? std::string(enumName(*last)) : "-";
    // The timeline gets both the result and the last bootstrap failure, "-" if there is none; the
    // returned message names only the result.
    timeline_.mark("security.v3_bootstrap.error", elapsed(started) + " result=" + kind + " failure=" + failure);
    co_return SecurityInitResult::failure("V3 bootstrap failed: " + kind);
  }
  timeline_.mark("security.v3_bootstrap.ready", elapsed(started));

  co_await callStep(services_.deviceManagerInitialize);
  // The text of this pass is dropped; only the second pass is written to the timeline.
  co_await callPass(services_.deviceIdFirstPass);
  co_await callStep(services_.reselectProvider);

  // In the fallback case the second device id pass and the repeated key initialisation are left
  // out of this run, as both follow a key initialisation that is not awaited.
  if (services_.usesFallbackBootstrap && services_.usesFallbackBootstrap()) {
    // The configuration is a fallback after a transient failure: the key waits for the first
    // panel request rather than holding up the start-up.
    spawnDetached(guarded(initEncryptedHttpAtStartup(), lineFor("[Security] Deferred V3 key initialization failed: ")),
                  "deferred key initialisation");
    timeline_.mark("security.v3_key_lifecycle.deferred");
  } else {
    // Unlike the deferred call, this one has no time limit, and its exception fails the whole run.
    co_await callStep(services_.encryptedHttpInitialize);
    const std::string outcome = co_await callPass(services_.deviceIdSecondPass);
    timeline_.mark("security.device_id_migration", outcome);
    // The migration may have replaced the device identity.
    co_await callStep(services_.encryptedHttpInitialize);
    timeline_.mark("security.v3_key_lifecycle.ready");
  }
  scheduleBackgroundTasks();
  co_return SecurityInitResult::ok();
}

// The inner try turns a timeout into an ordinary network error result, so a slow service leaves a
// timeout mark followed by a ready mark with that error's name. The outer one records any other
// exception with its elapsed time and throws it on to the caller's log handler.
QCoro::Task<void> Security::initAirportAtStartup() {
  const auto started = clock_.monotonicNow();
  timeline_.mark("security.airport.start");
  std::exception_ptr failure;
  try {
    AirportInitOutcome result;
    try {
      if (services_.airportInitGuarded) {
        result = co_await withTimeout(services_.airportInitGuarded(), kStepBudget, clock_);
      } else {
        // Without an airport service there is nothing to wait for, which counts as success.
        result.ok = true;
      }
    } catch (const TimeoutException&) {
      timeline_.mark("security.airport.timeout", elapsed(started));
      securityDebugLine("[Security] Airport init timeout, using default config");
      result = {false, AirportConfigError::networkError};
    }
    const std::string name =
        result.ok ? "ok" : (result.error ? std::string(enumName(*result.error)) : std::string("unknown"));
    timeline_.mark("security.airport.ready", elapsed(started) + " result=" + name);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    timeline_.mark("security.airport.error", elapsed(started) + " error=" + trimDetail(errorText(failure)));
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> Security::initEncryptedHttpAtStartup() {
  const auto started = clock_.monotonicNow();
  timeline_.mark("security.encrypted_http.start");
  std::exception_ptr failure;
  try {
    try {
      // A timeout is swallowed and still followed by the ready mark, which then means only that
      // the start-up is no longer held up. Other errors are marked and thrown on.
      co_await withTimeout(callStep(services_.encryptedHttpInitialize), kStepBudget, clock_);
    } catch (const TimeoutException&) {
      timeline_.mark("security.encrypted_http.timeout", elapsed(started));
      securityDebugLine("[Security] EncryptedHttpClient init timeout — letting startup continue, lazy-init on first request");
    }
    timeline_.mark("security.encrypted_http.ready", elapsed(started));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    timeline_.mark("security.encrypted_http.error", elapsed(started) + " error=" + trimDetail(errorText(failure)));
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> Security::migrateRsaKeys() {
  if (!services_.secureRead) co_return;
  const std::optional<std::string> key = co_await services_.secureRead("security_rsa_public_key");
  if (!key) {
    securityDebugLine("[Security] No RSA keys found, skipping migration");
    co_return;
  }
  // Only the first three characters are compared. Whatever else is stored, an empty string
  // included, counts as the old format and is cleared.
  if (key->rfind("MII", 0) == 0) {
    securityDebugLine("[Security] RSA keys already in SPKI format, no migration needed");
    co_return;
  }
  securityDebugLine("[Security] Found old format RSA keys (starts with " + truncateUtf16(*key, 8) +
            "...), clearing for regeneration");
  // The master key, key id and key info go along with the pair, so none of them stays behind
  // beside newly generated keys.
  for (const char* entry : {"security_rsa_public_key", "security_rsa_private_key", "security_master_key",
                            "security_key_id", "security_key_info"}) {
    if (services_.secureDelete) co_await services_.secureDelete(entry);
  }
  securityDebugLine("[Security] Old RSA keys cleared, will regenerate on next use");
}

void Security::scheduleBackgroundTasks() {
  // The handle must be kept, as the timer is cancelled when its handle ends. That also covers
  // `this` in the callback: once the object is gone, a pending timer no longer fires.
  backgroundTimer_ = clock_.singleShot(kBackgroundDelay, [this] {
    spawnDetached(runBackgroundTasks(), "security background tasks");
  });
}

// The first two steps run one after the other, each guarded so that a failure does not keep the
// next from starting. The crash report steps are detached and may still be running when the
// closing line is logged.
QCoro::Task<void> Security::runBackgroundTasks() {
  co_await guarded(callStep(services_.cleanupOldTempFiles), lineFor("[Security] Temp file cleanup failed: "));
  co_await guarded(callStep(services_.anomalyDetectionInit), lineFor("[Security] Anomaly detection init failed: "));
  // The native crash log migration has nothing to migrate in this system.
  const std::optional<bool> crashReports =
      services_.crashReportSetting ? services_.crashReportSetting() : std::optional<bool>{};
  // A setting that was never made counts as consent: only an explicit false skips these steps.
  if (crashReports.value_or(true)) {
    spawnDetached(guarded(callStep(services_.uploadPendingReports), lineFor("[Security] Crash report upload failed: ")),
                  "crash report upload");
    spawnDetached(guarded(callStep(services_.uploadNativeDumps), lineFor("[Security] Mird crash dump upload failed: ")),
                  "core dump upload");
    spawnDetached(
        guarded(callStep(services_.cleanupStaleCrashReports), lineFor("[Security] Crash report cleanup failed: ")),
        "crash report cleanup");
  }
  securityDebugLine("[Security] Background tasks completed");
}

// A timeout reaches `onFailure` like any other error, so the caller always continues after about
// 750 ms at the latest.
QCoro::Task<void> awaitBriefly(std::function<void(std::exception_ptr)> onFailure, QCoro::Task<void> work,
                               Clock& clock) {
  std::exception_ptr failure;
  try {
    co_await withTimeout(std::move(work), 750ms, clock);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && onFailure) onFailure(failure);
}

// The handlers come in the opposite order to the tasks: the third argument belongs to the second
// task and the fourth to the first. Both have the same type, so the compiler does not notice a
// swap.
void logFailuresOf(QCoro::Task<void> first, QCoro::Task<void> second, std::function<void(std::exception_ptr)> onSecond,
                   std::function<void(std::exception_ptr)> onFirst) {
  spawnDetached(guarded(std::move(first), std::move(onFirst)), "startup step");
  spawnDetached(guarded(std::move(second), std::move(onSecond)), "startup step");
}

std::string trimDetail(const std::string& text) {
  // 241 UTF-16 units pass unchanged; a text of 242 is cut to 240 and gets three dots.
  if (utf16Length(text) < 242) return text;
  return truncateUtf16(text, 240) + "...";
}

StateError securityFailureError(const SecurityInitResult& result) {
  return StateError(result.message.value_or("Security initialization failed"));
}

TempFileTracker& TempFileTracker::instance() {
  // Allocated once and never destroyed, so code that runs while the process exits still finds a
  // live tracker.
  static auto* tracker = new TempFileTracker;
  return *tracker;
}

void TempFileTracker::deleteFile(const std::filesystem::path& path) {
  const std::string key = path.string();
  timers_.erase(key);  // the handle's end cancels the timer
  std::error_code error;
  // Looks at the entry itself, not at a link's target, so a dangling link still counts as existing
  // and the link is what gets removed.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, error));
  if (exists) std::filesystem::remove(path, error);
  // Done before the error is thrown: a file that could not be deleted is no longer tracked either.
  tracked_.erase(key);
  if (error) throw std::filesystem::filesystem_error("temporary file delete", path, error);
}

std::vector<std::filesystem::path> oldOwnFiles(const std::filesystem::path& folder,
                                               const std::function<bool(const std::string& name)>& match,
                                               std::chrono::system_clock::time_point cutoff) {
  // Paths are collected first and deleted by the caller, so the folder does not change under the
  // iterator.
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // Outside Windows a backslash is an ordinary character in a name; only the part after the last
    // one is matched, so "a\tessoran_1.tmp" is tested as "tessoran_1.tmp".
    if (const auto slash = name.rfind('\\'); slash != std::string::npos) name = name.substr(slash + 1);
    if (!match(name)) continue;
#ifndef _WIN32
    struct stat info {};
    // lstat describes a link itself, so the next line drops links as not regular. If an entry
    // vanishes in between, the exception ends the whole listing.
    if (::lstat(entry.path().c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "lstat");
    // The folder may be shared with other users; files of another owner are left out.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // from_time_t carries whole seconds only, so the nanoseconds are added and cast to the clock's
    // own resolution.
    const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(info.st_mtim.tv_nsec));
#else
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry.path()))) continue;
    const auto changed = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(entry.path()));
#endif
    // Strictly older: a file changed exactly at the cutoff stays.
    if (changed < cutoff) out.push_back(entry.path());
  }
  return out;
}

void cleanupOldTempFiles(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                         TempFileTracker& tracker) {
  try {
    const auto files = oldOwnFiles(
        folder,
        [](const std::string& name) {
          // 13 is the 9 characters of the prefix plus the 4 of ".tmp", so the two cannot overlap.
          // Being tested first, it also keeps `name.size() - 4` from wrapping around on a short
          // name.
          return name.size() >= 13 && name.rfind("tessoran_", 0) == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        },
        now - std::chrono::hours(24));
    // The first file that cannot be deleted ends this pass, and the ones after it stay for a later
    // start.
    for (const auto& file : files) tracker.deleteFile(file);
  } catch (...) {
    // Housekeeping only: the next start tries again.
  }
}

}  // namespace kq
