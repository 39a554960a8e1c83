// A child captures, uploads or seals and is SIGKILLed after a chosen step; a fresh run (this
// process, over the same folders) then does its start-up work. Whatever the step, every report and
// dump reaches the panel under one crash id with its true text, and nothing stays behind for ever.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/testing/crash_diag_rig.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<json> uploaded(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// What the panel keeps: one report per crash id.
std::map<std::string, json> byCrashId(const std::vector<json>& uploads) {
  std::map<std::string, json> out;
  for (const auto& report : uploads) out.emplace(report["crash_id"].get<std::string>(), report);
  return out;
}

std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* folder : {"crash_logs", "dravi_crash"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / folder, ec)) out.push_back(entry.path().filename().string());
  }
  return out;
}

struct Row {
  const char* name;
  const char* action;
  const char* step;
};

class CrashDiagKill : public ::testing::TestWithParam<Row> {
 protected:
  // The fresh process: its start-up background tasks, then the weekly cleanup a week later.
  void freshRun() {
    test::FakeClock clock;
    // The next launch comes a while later: every plain dump left has settled.
    clock.setNow(std::chrono::system_clock::now() + 1min);
    test::CrashDiagRig rig(dir.path(), clock);
    test::waitFor(rig.reports.uploadPending());
    test::waitFor(rig.dumps.uploadNativeDumps());
    clock.setNow(std::chrono::system_clock::now() + std::chrono::hours(24 * 8));
    rig.reports.cleanupOld();
    rig.dumps.cleanupOld();
  }

  test::TempDir dir;
};

TEST_P(CrashDiagKill, EveryReportReachesThePanelOnceAndNothingStays) {
  const auto& row = GetParam();
  const std::string action = row.action;
  if (action == "dumps") {
    fs::create_directories(dir.path() / "dravi_crash");
    const auto plain = dir.path() / "dravi_crash" / "signal-crash-5.txt";
    std::ofstream(plain) << "SIGSEGV in frame 3";
    fs::last_write_time(plain, fs::file_time_type::clock::now() - 10s);
  }
  const bool legacy = std::string(row.name).starts_with("legacy");
  if (action == "reports" && legacy) {
    // A report of the earlier local queue: named for the queue, in clear, with an ISO time.
    fs::create_directories(dir.path() / "crash_logs");
    std::ofstream(dir.path() / "crash_logs" / "report_1765000000000000_0.json")
        << R"({"v":1,"crash_type":"zone_error","timestamp":"2026-12-14T17:17:11Z","stack_trace":"at main"})";
  } else if (action == "reports") {
    const auto setup = test::runChild({KQ_CRASH_DIAG_CHILD, dir.path().string(), "capture", "none"},
                                      dir.path() / "setup.out");
    ASSERT_TRUE(setup.succeeded()) << setup.out;
  }
  const auto run = test::runChild({KQ_CRASH_DIAG_CHILD, dir.path().string(), row.action, row.step}, dir.path() / "child.out");
  EXPECT_TRUE(run.killed()) << run.out;

  freshRun();
  const auto panel = byCrashId(uploaded(dir.path() / "uploads.jsonl"));
  if (action == "dumps") {
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel.begin()->first, "signal-crash-5");
    EXPECT_EQ(panel.begin()->second["stack_trace"], "SIGSEGV in frame 3");
  } else if (action == "capture" && std::string(row.step) == "tmp_written") {
    EXPECT_TRUE(panel.empty());  // the report was never written: there is nothing to send
  } else {
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel.begin()->second["crash_type"], "zone_error");
    EXPECT_EQ(panel.begin()->second["stack_trace"], "at main");
    if (legacy) {
      EXPECT_EQ(panel.begin()->first, "report_1765000000000000_0");
      EXPECT_EQ(panel.begin()->second["timestamp"], 1797268631);
    }
  }
  EXPECT_TRUE(leftovers(dir.path()).empty()) << ::testing::PrintToString(leftovers(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashDiagKill,
                         ::testing::Values(Row{"captureWritten", "capture", "capture_written"},
                                           Row{"captureTmpNotRenamed", "capture", "tmp_written"},
                                           Row{"reportUploadAccepted", "reports", "report_upload_accepted"},
                                           Row{"legacyReportUploadAccepted", "reports", "report_upload_accepted"},
                                           Row{"dumpSealedPlainNotZeroed", "dumps", "dump_sealed"},
                                           Row{"dumpZeroedNotDeleted", "dumps", "dump_zeroed"},
                                           Row{"dumpUploadAcceptedSealedKept", "dumps", "dump_upload_accepted"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashDiagKillMarker, AMarkerWrittenBeforeTheKillIsWholeAndTellsTheTunnelState) {
  test::TempDir dir;
  for (const char* step : {"tmp_written", "marker_written"}) {
    const auto run = test::runChild({KQ_CRASH_DIAG_CHILD, dir.path().string(), "marker", step}, dir.path() / "child.out");
    EXPECT_TRUE(run.killed()) << run.out;
  }
  test::FakeClock clock;
  test::CrashDiagRig rig(dir.path(), clock);
  DiagRingLog trail([] { return std::map<std::string, std::string>{}; });
  // The marker of the killed child says the tunnel was down when it was written.
  EXPECT_FALSE(rig.marker.check(trail));
  const auto marker = json::parse(*readFileBytes(dir.path() / "diag" / RunningMarker::kFileName));
  EXPECT_EQ(marker["pid"], 77);
  const auto run = test::runChild({KQ_CRASH_DIAG_CHILD, dir.path().string(), "marker", "none"}, dir.path() / "child.out");
  EXPECT_TRUE(run.succeeded()) << run.out;
  EXPECT_TRUE(rig.marker.check(trail));  // the child ended with the tunnel up and no clean exit
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(dir.path() / "diag")) stray.push_back(entry.path().filename().string());
  EXPECT_EQ(stray, std::vector<std::string>{RunningMarker::kFileName});
}

}  // namespace
}  // namespace kq
