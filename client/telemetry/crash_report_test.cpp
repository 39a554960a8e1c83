#include "client/telemetry/crash_report.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(LocalCrashQueue, KeepsEachReportPrivately) {
  test::TempDir dir;
  test::FakeClock clock;
  LocalCrashQueue queue(dir.path() / "crash_logs", clock);
  test::waitFor(queue.capture({"startup_timeout", "late", "", {{"elapsed_ms", 25000}}, std::string("00000 ms | boot")}));
  test::waitFor(queue.capture({"zone_error", "boom", "stack", nlohmann::ordered_json::object(), std::nullopt}));
  EXPECT_EQ(queue.pendingCount(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "crash_logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "crash_logs")) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = nlohmann::ordered_json::parse(*readFileBytes(entry.path()));
    EXPECT_TRUE(doc["crash_type"] == "startup_timeout" || doc["crash_type"] == "zone_error");
    if (doc["crash_type"] == "startup_timeout") {
      EXPECT_EQ(doc["breadcrumbs"], "00000 ms | boot");
    }
  }
}

TEST(LocalCrashQueue, TextThatIsNotUtf8IsKeptWithReplacements) {
  test::TempDir dir;
  test::FakeClock clock;
  LocalCrashQueue queue(dir.path() / "crash_logs", clock);
  test::waitFor(queue.capture({"startup_prefs_corruption_recovered", "Quarantined to /home/\xff\xfeuser", "",
                               {{"path", "/tmp/\xc3"}}, std::string("00000 ms | prefs.recovery.recovered \xff")}));
  ASSERT_EQ(queue.pendingCount(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "crash_logs")) {
    auto doc = nlohmann::ordered_json::parse(*readFileBytes(entry.path()));
    EXPECT_EQ(doc["error_message"], "Quarantined to /home/\xEF\xBF\xBD\xEF\xBF\xBDuser");
    EXPECT_EQ(doc["crash_type"], "startup_prefs_corruption_recovered");
  }
}

}  // namespace
}  // namespace kq
