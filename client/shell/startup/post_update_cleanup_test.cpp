#include "client/shell/startup/post_update_cleanup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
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

  test::TempDir dir;
  PreferencesStore prefs;
  PostUpdateCleanup::Caches caches;
  int cleared = 0;
};

TEST(PostUpdateBuildId, JoinsVersionBuildAndCommit) {
  EXPECT_EQ(PostUpdateCleanup::buildId({"1.2.0", "45", "abc123"}), "1.2.0+45@abc123");
  EXPECT_EQ(PostUpdateCleanup::buildId({"1.2.0", "45", "unknown"}), "1.2.0+45");
  EXPECT_EQ(PostUpdateCleanup::buildId({"", "", ""}), "unknown+0");
}

TEST_F(PostUpdateCleanupTest, FirstLaunchThenSameBuildThenUpdate) {
  auto first = run({"1.0.0", "1", ""});
  EXPECT_EQ(first.outcome, "first_launch");
  EXPECT_EQ(first.summary(), "current=1.0.0+1 removed=0");
  EXPECT_EQ(cleared, 0);

  auto same = run({"1.0.0", "1", ""});
  EXPECT_EQ(same.outcome, "clean");
  EXPECT_EQ(same.summary(), "current=1.0.0+1 previous=1.0.0+1 removed=0");

  prefs.setString("cached_subscription_url", "https://example.test/sub");
  prefs.setString("settings_theme", "light");
  fs::create_directories(support() / "rule_sub_blobs");
  fs::create_directories(dir.file("tmp") / "dravi_cfg_old");
  fs::create_directories(dir.file("tmp") / "DRAVI_CFG_other");
  std::ofstream(dir.file("tmp") / "dravi_cfg_file") << "x";
  auto update = run({"1.1.0", "2", ""});
  EXPECT_EQ(update.outcome, "swept");
  EXPECT_EQ(update.previous, "1.0.0+1");
  EXPECT_EQ(update.removed, 3 + 1 + 1 + 1);
  EXPECT_FALSE(prefs.contains("cached_subscription_url"));
  EXPECT_EQ(prefs.getString("settings_theme"), "light");
  EXPECT_FALSE(fs::exists(dir.file("tmp") / "dravi_cfg_old"));
  EXPECT_TRUE(fs::exists(dir.file("tmp") / "DRAVI_CFG_other"));
  EXPECT_TRUE(fs::exists(dir.file("tmp") / "dravi_cfg_file"));
  EXPECT_EQ(prefs.getString(kPostUpdateCleanupMarkerKey), "1.1.0+2");
}

TEST_F(PostUpdateCleanupTest, PopulatedStoreWithoutMarkerSweepsAndAFailedStepIsRecorded) {
  prefs.setString("settings_route_mode", "global");
  caches.clearRoutingRulesCache = []() -> QCoro::Task<void> {
    throw StateError("disk busy");
    co_return;
  };
  auto result = run({"2.0.0", "7", ""});
  EXPECT_EQ(result.outcome, "swept_with_errors");
  EXPECT_EQ(result.previous, "pre-marker");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].rfind("routing rules cache: ", 0), 0u);
  EXPECT_EQ(prefs.getString(kPostUpdateCleanupMarkerKey), "2.0.0+7");
}

TEST_F(PostUpdateCleanupTest, LeftoverCacheFileAloneTriggersTheSweep) {
  std::ofstream(support() / "routing_rules.bin") << "old";
  EXPECT_EQ(run({"1.0.0", "1", ""}).outcome, "swept");
}

}  // namespace
}  // namespace kq
