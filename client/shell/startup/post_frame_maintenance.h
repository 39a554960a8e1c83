#pragma once
// What the window and the connection need after the first frame but the frame itself does not:
// the user's own subscriptions, the entry pool, the desktop window, production diagnostics, the
// bundle runtime's hooks and poll, the idle policies and the memory trim. It runs once per process
// after the prerequisites; a failed prerequisite stops it after its report. Each later step has
// its own guard, so one failing step never keeps the next from running. UI thread only.
#include <exception>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"
#include "client/shell/startup/prefs_recovery.h"

namespace kq {

class EntryPool;
class StartupTimeline;

struct PostFrameServices {
  StartupIssueSubmitter submitStartupIssue;
  // The user's own subscriptions (unset: not part of the build): the first load, which fails with
  // the store's locked or adoption-deferred error when it cannot load yet; the load that waits for
  // the unlock; the background merge-restore.
  std::function<QCoro::Task<void>()> loadUserSubscriptions;
  std::function<QCoro::Task<void>()> loadUserSubscriptionsAfterUnlock;
  std::function<QCoro::Task<void>()> mergeRestoreUserSubscriptions;
  EntryPool* entryPool = nullptr;  // none: not part of the build
  std::function<QCoro::Task<void>()> initDesktopWindow;
  // Started, not awaited; each logs its own failure.
  std::function<QCoro::Task<void>()> planOrderMergeRestore;
  std::function<void()> startDiagnostics;
  // The bundle runtime wired again (the prerequisites' wiring may have failed): each may throw.
  std::function<void()> wireKillSwitchHook;
  std::function<void()> wireSessionKeyProvider;
  std::function<void()> startBundlePoll;
  std::function<void()> installDesktopIdlePolicies;
  std::function<void()> installMemoryTrim;
};

class PostFrameMaintenance {
 public:
  PostFrameMaintenance(StartupTimeline& timeline, PostFrameServices services);

  // Never fails.
  QCoro::Task<void> run(SharedTask<void> prerequisites);

  QCoro::Task<void> userSubscriptionInitStep();
  QCoro::Task<void> entryPoolInitStep();
  QCoro::Task<void> resumeUserSubscriptionInit(bool deferred);

 private:
  QCoro::Task<void> reportUserSubscriptionFailure(std::exception_ptr error);
  void guardedStep(const std::function<void()>& step, const std::string& readyLine, const std::string& mark,
                   const std::string& failurePrefix);

  StartupTimeline& timeline_;
  PostFrameServices services_;
  bool deferred_ = false;
};

}  // namespace kq
