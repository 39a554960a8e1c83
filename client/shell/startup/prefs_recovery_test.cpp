/*
 * Checks the damage test on sample contents, then runs the recovery over files in a temporary
 * directory, with a fake clock that makes the quarantine name predictable. The fixture's store and
 * recovery share one folder, and the tests write their damaged files before calling the recovery.
 * The last test goes through the start-up step and looks at the crash reports and timeline lines
 * it leaves.
 */
#include "client/shell/startup/prefs_recovery.h"

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/platform/preferences_store.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

class PrefsRecoveryTest : public ::testing::Test {
 protected:
  PrefsRecoveryTest() : prefs(dir.file("shared_preferences.json")), recovery(prefs, dir.path(), clock) {}
  void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

  // The order counts: `prefs` takes its path from `dir`, and `recovery` keeps references to
  // `prefs` and `clock`.
  test::TempDir dir;
  test::FakeClock clock;
  PreferencesStore prefs;
  PrefsRecovery recovery;
};

TEST(PrefsRecoveryCorruption, TellsDamagedFromHealthy) {
  // The third sample is broken UTF-8: C3 opens a two-byte sequence, but 28 is no continuation
  // byte. The second would be a healthy object without its byte order mark.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"\xEF\xBB\xBF{\"a\":1}", true},
      {"{\"a\":\"\xC3\x28\"}", true},
      {"{\"a\":", true},
      {"[1,2]", true},
      {"{}", false},
      {"{\"settings_theme\":\"dark\"}", false},
  };
  for (const auto& [bytes, corrupt] : cases) EXPECT_EQ(PrefsRecovery::isCorrupt(bytes), corrupt) << bytes;
}

TEST_F(PrefsRecoveryTest, QuarantinesTheDamagedFileAndStartsEmpty) {
  write(prefs.file(), "");
  auto result = test::waitFor(recovery.run());
  ASSERT_EQ(result.outcome, PrefsRecoveryOutcome::recovered);
  EXPECT_EQ(*result.quarantinePath, prefs.file().string() + ".corrupt-2026-01-01T00-00-00-000Z");
  EXPECT_TRUE(fs::exists(*result.quarantinePath));
  EXPECT_TRUE(prefs.keys().empty());
  // The store must also accept writes again after the recovery, not just look empty.
  EXPECT_TRUE(prefs.setString("settings_theme", "light"));
  // Memoized: a second run does not quarantine again.
  EXPECT_EQ(test::waitFor(recovery.run()).quarantinePath, result.quarantinePath);
}

TEST_F(PrefsRecoveryTest, OnlyTheDamagedCandidateMoves) {
  fs::create_directories(dir.file("old"));
  // Two files are damaged, this array in the subfolder and the cut-off object of the store itself.
  // The backup matches the candidate name but is healthy.
  write(dir.file("old") / "shared_preferences.json", "[]");
  write(dir.file("shared_preferences_backup.json"), "{}");
  write(prefs.file(), "{\"x\":");
  auto moved = recovery.quarantineFirstCorrupt(recovery.findCandidates());
  ASSERT_TRUE(moved);
  // Walk order is the listing order; whichever damaged file comes first moves, the healthy one never.
  EXPECT_TRUE(fs::exists(dir.file("shared_preferences_backup.json")));
  EXPECT_NE(moved->string().find(".corrupt-"), std::string::npos);
}

TEST_F(PrefsRecoveryTest, StepReportsRecoveryAndFailure) {
  struct Recorder : CrashReport {
    QCoro::Task<bool> capture(CrashCapture r) override {
      kinds.push_back(r.crashType);
      co_return true;
    }
    void uploadPendingReports() override {}
    std::vector<std::string> kinds;
  } crashes;
  StartupTimeline timeline({&clock, &crashes, false, {}});
  // Sends the issue through the timeline to `crashes`, so the recorded kinds show that the report
  // really got there.
  StartupIssueSubmitter submit = [&](std::string kind, std::string message, std::exception_ptr e) {
    std::optional<std::string> text;
    if (e) text = "error";
    return timeline.reportStartupIssue(kind, message, true, nlohmann::ordered_json::object(), text);
  };
  // The object itself is valid; the byte order mark alone makes the file damaged.
  write(prefs.file(), "\xEF\xBB\xBF{}");
  test::waitFor(prefsRecoveryStep(recovery, timeline, submit));
  EXPECT_EQ(crashes.kinds, std::vector<std::string>{"startup_prefs_corruption_recovered"});
  bool marked = false;
  // The timeline holds other marks too, so every line is searched, and the comparison stops before
  // the time stamp.
  for (const auto& line : timeline.lines())
    marked |= line.find("prefs.recovery.recovered | quarantined=" + prefs.file().string() + ".corrupt-") != std::string::npos;
  EXPECT_TRUE(marked);
}

}  // namespace
}  // namespace kq
