/*
 * Carries out the start-up work that waits for the shared prerequisites. run() awaits them, starts
 * the subscription, entry pool and window steps side by side and waits for the three to end. The
 * subscription step records in deferred_ that the store could not be loaded yet, and run() hands
 * that flag to a detached resume which waits for the unlock. The remaining hooks then run one
 * after another, with their exceptions turned into log lines, while timeline marks record the
 * stages reached.
 */
#include "client/shell/startup/post_frame_maintenance.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_pool.h"
#include "client/shell/startup/startup_timeline.h"

namespace kq {

namespace {

void maintenanceDebugLine(const std::string& text) { appLog(text); }

// A lock's own words when it has them, else the error's text.
std::string lockDetail(const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is found. A StateError gives its bare
  // message, without the type name that errorText may add.
  try {
    std::rethrow_exception(error);
  } catch (const StateError& state) {
    return state.message();
  } catch (...) {
    return errorText(error);
  }
}

// The function is taken by value so that its captures live in this coroutine's frame until the
// step has finished; an unset step completes at once.
QCoro::Task<void> callMaintenanceStep(std::function<QCoro::Task<void>()> step) {
  if (step) co_await step();
}

// Task and prefix are owned by the frame because some callers detach the result and leave their
// own scope while the work is still running.
QCoro::Task<void> logged(QCoro::Task<void> work, std::string prefix) {
  try {
    co_await std::move(work);
  } catch (...) {
    maintenanceDebugLine(prefix + errorText(std::current_exception()));
  }
}

}  // namespace

PostFrameMaintenance::PostFrameMaintenance(StartupTimeline& timeline, PostFrameServices services)
    : timeline_(timeline), services_(std::move(services)) {}

QCoro::Task<void> PostFrameMaintenance::run(SharedTask<void> prerequisites) {
  std::exception_ptr failed;
  try {
    co_await prerequisites;
  } catch (...) {
    failed = std::current_exception();
  }
  // The failure was stored and is dealt with here because C++ does not allow co_await inside a
  // catch handler.
  if (failed) {
    // Nothing below runs; the runner's show fallback brings up the window.
    if (services_.submitStartupIssue) {
      co_await services_.submitStartupIssue("startup_post_frame_prerequisite_failure",
                                            "Post-frame maintenance prerequisite failed", failed);
    }
    co_return;
  }

  // Cleared before the subscription step starts, since that step may set it.
  deferred_ = false;
  {
    // The three run together; each catches its own failures.
    QCoro::Task<void> subscriptions = userSubscriptionInitStep();
    // A QCoro task starts running when it is created, so these steps are already under way before
    // the first co_await below.
    QCoro::Task<void> pool = entryPoolInitStep();
    QCoro::Task<void> window = logged(callMaintenanceStep(services_.initDesktopWindow), "[Main] Desktop window init error: ");
    co_await std::move(subscriptions);
    co_await std::move(pool);
    co_await std::move(window);
  }

  // deferred_ is final only now that the subscription step has been awaited. The resume is
  // detached because it may wait for an unlock for as long as that takes, and the hooks below must
  // not wait with it.
  spawnDetached(resumeUserSubscriptionInit(deferred_), "user subscription resume");
  if (services_.startDiagnostics) {
    try {
      services_.startDiagnostics();
    } catch (...) {
      maintenanceDebugLine("[Main] Production diagnostics start failed: " + errorText(std::current_exception()));
    }
  }

  // The ready mark follows the hook's return, so a hook that throws leaves its failure line in the
  // log but no mark.
  guardedStep(services_.wireKillSwitchHook, "[Main] BundleRuntimeService kill-switch disconnect hook wired",
              "bundle_runtime.kill_switch_hook.ready", "[Main] Failed to wire kill-switch hook: ");
  guardedStep(services_.wireSessionKeyProvider, "[Main] BundleRuntimeService session-key provider wired",
              "bundle_runtime.session_key_provider.ready", "[Main] Failed to wire session-key provider: ");
  guardedStep(services_.startBundlePoll, "[Main] BundleRuntimeService periodic poll started", "bundle_runtime.poll.ready",
              "[Main] Failed to start bundle runtime poll: ");

  try {
    if (services_.installDesktopIdlePolicies) services_.installDesktopIdlePolicies();
  } catch (...) {
    maintenanceDebugLine("[Main] Failed to install the desktop idle policies: " + errorText(std::current_exception()));
  }
  try {
    if (services_.installMemoryTrim) services_.installMemoryTrim();
    timeline_.mark("memory_trim.ready");
  } catch (...) {
    maintenanceDebugLine("[Main] Failed to install the Windows memory trim: " + errorText(std::current_exception()));
  }
}

void PostFrameMaintenance::guardedStep(const std::function<void()>& step, const std::string& readyLine,
                                       const std::string& mark, const std::string& failurePrefix) {
  if (!step) return;  // not part of the build: no mark claims it is ready
  try {
    step();
    maintenanceDebugLine(readyLine);
    timeline_.mark(mark);
  } catch (...) {
    maintenanceDebugLine(failurePrefix + errorText(std::current_exception()));
  }
}

QCoro::Task<void> PostFrameMaintenance::reportUserSubscriptionFailure(std::exception_ptr error) {
  // The report is optional but the log line below is not, so a host without a submitter still
  // leaves a trace.
  if (services_.submitStartupIssue) {
    co_await services_.submitStartupIssue("startup_user_subscription_init_failure", "UserSubscriptionService.init failed",
                                          error);
  }
  maintenanceDebugLine("[Main] User subscription init error: " + errorText(error));
}

QCoro::Task<void> PostFrameMaintenance::userSubscriptionInitStep() {
  if (!services_.loadUserSubscriptions) {
    maintenanceDebugLine("[Main] User subscriptions not available in this build");
    co_return;
  }
  // Success leaves the start and ready marks. A locked or deferred store sets deferred_ and leaves
  // its own mark instead of a report, because the resume will try again. Other failures are
  // reported at once and leave deferred_ false, so the resume makes no second attempt.
  std::exception_ptr failure;
  try {
    timeline_.mark("user_subscription.init.start");
    co_await services_.loadUserSubscriptions();
    timeline_.mark("user_subscription.init.ready");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const std::string category = ErrorCategory::of(failure).type();
  if (category == "secure_storage_locked") {
    deferred_ = true;
    timeline_.mark("user_subscription.init.locked", lockDetail(failure));
  } else if (category == "storage_adoption_deferred") {
    deferred_ = true;
    timeline_.mark("user_subscription.init.deferred");
  } else {
    co_await reportUserSubscriptionFailure(failure);
  }
}

QCoro::Task<void> PostFrameMaintenance::resumeUserSubscriptionInit(bool deferred) {
  if (!services_.loadUserSubscriptions) co_return;
  // Without a deferral the first load has already succeeded or been reported, so only the
  // background restores remain.
  if (deferred) {
    std::exception_ptr failure;
    try {
      co_await services_.loadUserSubscriptionsAfterUnlock();
      // The detail tells this late load apart from a first load that succeeded, which writes the
      // same mark without it.
      timeline_.mark("user_subscription.init.ready", "after_unlock");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_await reportUserSubscriptionFailure(failure);
  }
  // Started after the load has settled, and also after a failed one, since the failure above is
  // reported rather than thrown. logged() keeps a later error out of the detached task.
  spawnDetached(logged(services_.mergeRestoreUserSubscriptions(), "[Main] User subscription merge-restore failed: "),
                "user subscription merge-restore");
  if (services_.planOrderMergeRestore) {
    spawnDetached(logged(services_.planOrderMergeRestore(), "[Main] Plan order merge-restore failed: "),
                  "plan order merge-restore");
  }
}

QCoro::Task<void> PostFrameMaintenance::entryPoolInitStep() {
  EntryPool* pool = services_.entryPool;
  if (!pool) {
    maintenanceDebugLine("[Main] Entry pool not available in this build");
    co_return;
  }
  // A pool that fails to start keeps its start mark without a ready mark; the exception ends here,
  // so run() carries on.
  try {
    timeline_.mark("entry_pool.init.start");
    co_await pool->startUp();
    timeline_.mark("entry_pool.init.ready");
  } catch (...) {
    maintenanceDebugLine("[Main] Entry pool init error: " + errorText(std::current_exception()));
  }
}

}  // namespace kq
