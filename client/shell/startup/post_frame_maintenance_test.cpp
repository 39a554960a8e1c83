/*
 * Checks the post-frame maintenance through its observable traces: timeline marks, submitted
 * issues and call counters. The fixture wires scripted subscriptions, a counting pool and simple
 * hooks into one PostFrameServices, which a test may alter before it constructs
 * PostFrameMaintenance, because the object receives the services by value. Tests pass an already
 * settled prerequisite and drain events after run(), so that detached work is finished before they
 * look at the results.
 */
#include "client/shell/startup/post_frame_maintenance.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/storage_exceptions.h"
#include "client/lanes/entry_pool.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Stands in for the user's subscriptions. init() succeeds or throws initError, while
// initAfterUnlock() stays suspended until the test completes unlocked, which lets a test look at
// the state before and after the unlock.
class ScriptedSubscriptions {
 public:
  QCoro::Task<void> init() {
    ++inits;
    // Thrown inside the coroutine, so the error reaches the caller when it awaits the task, as a
    // failed load would.
    if (initError) std::rethrow_exception(initError);
    co_return;
  }
  QCoro::Task<void> initAfterUnlock() { co_await unlocked.future(); }
  QCoro::Task<void> backgroundMergeRestore() {
    ++restores;
    co_return;
  }
  // The callbacks hold a pointer to this object, which must therefore outlive the maintenance and
  // its detached work.
  void wire(PostFrameServices& services) {
    services.loadUserSubscriptions = [this] { return init(); };
    services.loadUserSubscriptionsAfterUnlock = [this] { return initAfterUnlock(); };
    services.mergeRestoreUserSubscriptions = [this] { return backgroundMergeRestore(); };
  }
  std::exception_ptr initError;
  Completer<void> unlocked;
  int inits = 0;
  int restores = 0;
};

class RecordingPool : public EntryPool {
 public:
  QCoro::Task<void> startUp() override {
    ++loads;
    co_return;
  }
  int loads = 0;
};

class PostFrameMaintenanceTest : public ::testing::Test {
 protected:
  PostFrameMaintenanceTest() : timeline({&clock, &crashes, false, {}}) {
    services.submitStartupIssue = [this](std::string kind, std::string, std::exception_ptr) -> QCoro::Task<void> {
      issues.push_back(kind);
      co_return;
    };
    subscriptions.wire(services);
    services.entryPool = &pool;
    services.initDesktopWindow = [this]() -> QCoro::Task<void> {
      ++windows;
      co_return;
    };
    // Fails on purpose, so that tests can see whether the steps behind it still run.
    services.wireKillSwitchHook = [] { throw StateError("no runtime"); };
    services.wireSessionKeyProvider = [] {};
    services.startBundlePoll = [] {};
    services.installMemoryTrim = [this] { ++trims; };
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    // Drops the line's prefix up to the first separator, whose three characters are skipped too. A
    // later separator, such as the one in "user_subscription.init.locked | keyring locked", stays
    // in the result.
    for (const auto& line : timeline.lines()) out.push_back(line.substr(line.find(" | ") + 3));
    return out;
  }
  // The future is already completed or failed when it is returned, so run() gets past the
  // prerequisites without further help.
  static SharedTask<void> settled(std::exception_ptr error = {}) {
    Completer<void> done;
    if (error) {
      done.fail(error);
    } else {
      done.complete();
    }
    return done.future();
  }

  test::FakeClock clock;
  test::RecordingCrashReport crashes;
  StartupTimeline timeline;
  ScriptedSubscriptions subscriptions;
  RecordingPool pool;
  PostFrameServices services;
  std::vector<std::string> issues;
  int windows = 0;
  int trims = 0;
};

TEST_F(PostFrameMaintenanceTest, AFailedPrerequisiteStopsEverythingAfterItsReport) {
  PostFrameMaintenance maintenance(timeline, services);
  test::waitFor(maintenance.run(settled(std::make_exception_ptr(StateError("settings unreadable")))));
  EXPECT_EQ(issues, std::vector<std::string>{"startup_post_frame_prerequisite_failure"});
  // Not even a start mark may appear, which shows that the steps were not begun rather than begun
  // and dropped.
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(windows, 0);
  EXPECT_EQ(pool.loads, 0);
  EXPECT_EQ(trims, 0);
}

TEST_F(PostFrameMaintenanceTest, EachStepRunsInItsOwnGuard) {
  PostFrameMaintenance maintenance(timeline, services);
  test::waitFor(maintenance.run(settled()));
  // The merge-restore is detached, so run() returning does not by itself mean that it has
  // finished.
  test::drainEvents();
  // The kill-switch hook failed; the steps after it still ran and marked.
  EXPECT_EQ(stages(), (std::vector<std::string>{"user_subscription.init.start", "user_subscription.init.ready",
                                                "entry_pool.init.start", "entry_pool.init.ready",
                                                "bundle_runtime.session_key_provider.ready",
                                                "bundle_runtime.poll.ready", "memory_trim.ready"}));
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(subscriptions.restores, 1);
  EXPECT_TRUE(issues.empty());
}

TEST_F(PostFrameMaintenanceTest, ALockedOrDeferredStoreDefersTheSubscriptionsOtherFailuresAreReported) {
  struct Case {
    std::exception_ptr error;
    std::string mark;  // "" : no deferral
    std::vector<std::string> issues;
  };
  // The first two errors stand for a store that cannot load yet and must lead to a mark without a
  // report; the third is a real failure and must lead to a report without a deferral.
  for (const Case& c : {Case{std::make_exception_ptr(SecureStorageLockedException("keyring locked")),
                             "user_subscription.init.locked | keyring locked", {}},
                        Case{std::make_exception_ptr(StorageAdoptionDeferred("adoption pending")),
                             "user_subscription.init.deferred", {}},
                        Case{std::make_exception_ptr(StateError("corrupt cache")), "",
                             {"startup_user_subscription_init_failure"}}}) {
    // A new timeline for each case keeps marks of an earlier case from satisfying the searches
    // below.
    StartupTimeline fresh({&clock, &crashes, false, {}});
    ScriptedSubscriptions scripted;
    scripted.initError = c.error;
    // Replaces the callbacks the fixture wired, and has to come before the maintenance copies the
    // services.
    scripted.wire(services);
    issues.clear();
    PostFrameMaintenance maintenance(fresh, services);
    test::waitFor(maintenance.run(settled()));
    test::drainEvents();
    auto has = [&](const std::string& text) {
      for (const auto& line : fresh.lines())
        if (line.find(text) != std::string::npos) return true;
      return false;
    };
    EXPECT_EQ(issues, c.issues);
    if (!c.mark.empty()) {
      EXPECT_TRUE(has(c.mark)) << c.mark;
      // At this point run() has returned although the unlock is still outstanding, which proves
      // that the wait is detached.
      EXPECT_FALSE(has("after_unlock"));
      EXPECT_EQ(scripted.restores, 0);  // the merge-restore follows the unlock
      scripted.unlocked.complete();
      test::drainEvents();
      EXPECT_TRUE(has("user_subscription.init.ready | after_unlock"));
    }
    // The reported failure also gets its one merge-restore, without an unlock being needed.
    EXPECT_EQ(scripted.restores, 1);
  }
}

TEST_F(PostFrameMaintenanceTest, ServicesThatAreNotPartOfTheBuildClaimNothing) {
  services.loadUserSubscriptions = {};
  services.loadUserSubscriptionsAfterUnlock = {};
  services.mergeRestoreUserSubscriptions = {};
  services.entryPool = nullptr;
  services.wireKillSwitchHook = {};
  services.wireSessionKeyProvider = {};
  services.startBundlePoll = {};
  PostFrameMaintenance maintenance(timeline, services);
  test::waitFor(maintenance.run(settled()));
  test::drainEvents();
  // The load, pool and bundle stages leave no marks at all, not even start marks, when their
  // services are unset.
  EXPECT_EQ(stages(), std::vector<std::string>{"memory_trim.ready"});
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(windows, 1);
}

}  // namespace
}  // namespace kq
