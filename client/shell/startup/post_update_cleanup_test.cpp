/*
 * Runs the cleanup against a preferences file and folders in a temporary directory, with the three
 * service caches replaced by coroutines that count their calls. The fixture's run() builds a new
 * cleanup over the same store, so the marker left by one run decides the outcome of the next and
 * the order of runs inside a test matters. One test also sends the result through the start-up
 * step and checks the timeline stage and the submitted issues.
 */
#include "client/shell/startup/post_update_cleanup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

class PostUpdateCleanupTest : public ::testing::Test {
 protected:
  PostUpdateCleanupTest() : prefs(support() / "shared_preferences.json") {
    fs::create_directories(dir.file("tmp"));
    caches.clearSessionCache = [this]() -> QCoro::Task<void> { ++cleared; co_return; };
    caches.clearSubscriptionCache = [this]() -> QCoro::Task<void> { ++cleared; co_return; };
    caches.clearRoutingRulesCache = [this]() -> QCoro::Task<void> { ++cleared; co_return; };
  }
  fs::path support() {
    fs::create_directories(dir.file("support"));
    return dir.file("support");
  }
  PostUpdateCleanupResult run(const BuildInfo& build) {
    PostUpdateCleanup cleanup(prefs, support(), dir.file("tmp"), build, caches);
    return test::waitFor(cleanup.run());
  }

  // Declared before `prefs`, because the constructor's initializer for `prefs` calls support(),
  // which already uses `dir`.
  test::TempDir dir;
  PreferencesStore prefs;
  PostUpdateCleanup::Caches caches;
  int cleared = 0;
};

TEST(PostUpdateBuildId, JoinsVersionBuildAndCommit) {
  // A commit that is empty or "unknown" adds no "@" part; an empty version becomes "unknown" and
  // an empty build number "0".
  EXPECT_EQ(PostUpdateCleanup::buildId({"1.2.0", "45", "abc123"}), "1.2.0+45@abc123");
  EXPECT_EQ(PostUpdateCleanup::buildId({"1.2.0", "45", "unknown"}), "1.2.0+45");
  EXPECT_EQ(PostUpdateCleanup::buildId({"", "", ""}), "unknown+0");
}

TEST_F(PostUpdateCleanupTest, FirstLaunchThenSameBuildThenUpdate) {
  auto first = run({"1.0.0", "1", ""});
  EXPECT_EQ(first.outcome, "first_launch");
  EXPECT_EQ(first.summary(), "current=1.0.0+1 removed=0");
  EXPECT_EQ(cleared, 0);

  // The first launch stored 1.0.0+1 as the marker without clearing a cache, so the same build now
  // finds itself there and removes nothing.
  auto same = run({"1.0.0", "1", ""});
  EXPECT_EQ(same.outcome, "clean");
  EXPECT_EQ(same.summary(), "current=1.0.0+1 previous=1.0.0+1 removed=0");

  prefs.setString("cached_subscription_url", "https://example.test/sub");
  prefs.setString("settings_theme", "light");
  fs::create_directories(support() / "rule_sub_blobs");
  // Of the three temporary entries only this one goes: the prefix is matched by case, which spares
  // the upper-case folder, and a plain file with the right prefix stays because only directories
  // are swept.
  fs::create_directories(dir.file("tmp") / "dravi_cfg_old");
  fs::create_directories(dir.file("tmp") / "DRAVI_CFG_other");
  std::ofstream(dir.file("tmp") / "dravi_cfg_file") << "x";
  auto update = run({"1.1.0", "2", ""});
  EXPECT_EQ(update.outcome, "swept");
  EXPECT_EQ(update.previous, "1.0.0+1");
  // Three service caches, one cached preference key, the rule_sub_blobs folder and one temporary
  // folder: 6 in all.
  EXPECT_EQ(update.removed, 3 + 1 + 1 + 1);
  EXPECT_FALSE(prefs.contains("cached_subscription_url"));
  EXPECT_EQ(prefs.getString("settings_theme"), "light");
  EXPECT_FALSE(fs::exists(dir.file("tmp") / "dravi_cfg_old"));
  EXPECT_TRUE(fs::exists(dir.file("tmp") / "DRAVI_CFG_other"));
  EXPECT_TRUE(fs::exists(dir.file("tmp") / "dravi_cfg_file"));
  EXPECT_EQ(prefs.getString(kPostUpdateCleanupMarkerKey), "1.1.0+2");
}

TEST_F(PostUpdateCleanupTest, PopulatedStoreWithoutMarkerSweepsAndAFailedStepIsRecorded) {
  // Settings without a marker mean that a build from before the marker ran here, so this is no
  // first launch and the previous build reads "pre-marker".
  prefs.setString("settings_route_mode", "global");
  caches.clearRoutingRulesCache = []() -> QCoro::Task<void> {
    throw StateError("disk busy");
    // Never reached, but it makes the lambda a coroutine: the exception then surfaces when the
    // task is awaited, not when the function is called.
    co_return;
  };
  auto result = run({"2.0.0", "7", ""});
  EXPECT_EQ(result.outcome, "swept_with_errors");
  EXPECT_EQ(result.previous, "pre-marker");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].rfind("routing rules cache: ", 0), 0u);
  // The marker moves on although a step failed.
  EXPECT_EQ(prefs.getString(kPostUpdateCleanupMarkerKey), "2.0.0+7");
}

TEST_F(PostUpdateCleanupTest, ACacheWithoutItsServiceIsNotApplicableAndOnlyAFailingStepIsReported) {
  const std::function<QCoro::Task<void>()> failing = []() -> QCoro::Task<void> {
    throw StateError("disk busy");
    co_return;
  };
  struct Case {
    PostUpdateCleanup::Caches caches;
    std::string outcome;
    std::vector<std::string> notApplicable;
    std::vector<std::string> issues;
  };
  // The callbacks stand in field order, so the second case has only the routing rules cache. Its
  // failure gives one error and one issue, while the two absent caches are listed without counting
  // as errors.
  const std::vector<Case> cases{
      {{}, "swept", {"memory cache", "subscription cache", "routing rules cache"}, {}},
      {{{}, {}, failing},
       "swept_with_errors",
       {"memory cache", "subscription cache"},
       {"startup_post_update_cleanup_partial_failure"}},
  };
  test::FakeClock clock;
  test::RecordingCrashReport crashes;
  StartupTimeline timeline({&clock, &crashes, false, {}});
  std::vector<std::string> issues;
  const StartupIssueSubmitter submit = [&issues](std::string kind, std::string, std::exception_ptr) -> QCoro::Task<void> {
    issues.push_back(kind);
    co_return;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    prefs.setString("settings_route_mode", "global");
    PostUpdateCleanup cleanup(prefs, support(), dir.file("tmp"), {"2.0.0", "7", ""}, c.caches);
    prefs.setString(kPostUpdateCleanupMarkerKey, "1.0.0+1");
    const auto result = test::waitFor(cleanup.run());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.notApplicable, c.notApplicable);
    EXPECT_EQ(result.errors.size(), c.issues.size());

    // The run above has already moved the marker to 2.0.0+7; without putting the old build back,
    // the step would not see an update.
    prefs.setString(kPostUpdateCleanupMarkerKey, "1.0.0+1");
    issues.clear();
    test::waitFor(postUpdateCleanupStep(cleanup, timeline, submit));
    EXPECT_EQ(timeline.lastStage(), "post_update_cleanup." + c.outcome);
    EXPECT_EQ(issues, c.issues);
  }
}

TEST_F(PostUpdateCleanupTest, LeftoverCacheFileAloneTriggersTheSweep) {
  // With no marker and no settings this would be a first launch; the old cache file alone shows
  // that an earlier build was here.
  std::ofstream(support() / "routing_rules.bin") << "old";
  EXPECT_EQ(run({"1.0.0", "1", ""}).outcome, "swept");
}

}  // namespace
}  // namespace kq
