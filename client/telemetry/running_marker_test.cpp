/*
 * Plays successive runs of the program by building several markers over one temporary folder. Each
 * marker gets a fixed boot time and pid instead of the real ones, so the file's content can be
 * compared whole. A test either plants a file by hand or lets one marker leave it behind, then
 * looks at what check returns, what the trail holds and what is on disk.
 */
#include "client/telemetry/running_marker.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/diag_ring_log.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class RunningMarkerTest : public ::testing::Test {
 protected:
  // The lambda reads dir through the fixture, so markers made in one test share the same file.
  // Different boot times stand for the drift between two runs.
  RunningMarker marker(std::int64_t bootMs = 1'000'000'000) {
    return RunningMarker({[this] { return std::optional(dir.path() / "diag"); },
                          [bootMs] { return json{{"boot_ms", bootMs}}; }, 4242});
  }
  void leave(const std::string& text) {
    fs::create_directories(dir.path() / "diag");
    writeFileAtomic(file(), text);
  }
  fs::path file() const { return dir.path() / "diag" / RunningMarker::kFileName; }
  json onDisk() const { return json::parse(*readFileBytes(file())); }

  test::TempDir dir;
  DiagRingLog trail{[] { return std::map<std::string, std::string>{}; }};
};

TEST_F(RunningMarkerTest, AConnectedRunOfThisBootWasKilled) {
  struct Case {
    const char* previous;
    bool killed;
  };
  // The boot times lie 90 s above, 90 s below and 150 s above this run's, against a slack of 120
  // s. The other rows lack a true flag or an integer boot time, or are not an object at all.
  const Case cases[] = {
      {R"({"boot_ms":1000090000,"pid":1,"tunnel":true})", true},
      {R"({"boot_ms":999910000,"pid":1,"tunnel":true})", true},
      {R"({"boot_ms":1000150000,"pid":1,"tunnel":true})", false},
      {R"({"boot_ms":1000000000,"pid":1,"tunnel":false})", false},
      {R"({"boot_ms":1000000000,"pid":1})", false},
      {R"({"pid":1,"tunnel":true})", false},
      {R"({"boot_ms":"1000000000","tunnel":true})", false},
      {R"([true])", false},
  };
  for (const auto& c : cases) {
    leave(c.previous);
    // Each case has its own trail, so the record count shows this case alone.
    DiagRingLog own{[] { return std::map<std::string, std::string>{}; }};
    auto m = marker();
    EXPECT_EQ(m.check(own), c.killed) << c.previous;
    ASSERT_EQ(own.errorRecords().size(), c.killed ? 1u : 0u) << c.previous;
    if (c.killed) {
      const json record = own.errorRecords()[0];
      EXPECT_EQ(record["context"], "previous-killed");
      EXPECT_EQ(record["code"], "KQ-C207");
      EXPECT_EQ(record["kind"], "process_killed");
      EXPECT_EQ(record["stage"], "desktop_marker");
    }
    // Whatever the old file held, it is replaced by this run's marker with the tunnel down.
    EXPECT_EQ(onDisk(), (json{{"boot_ms", 1'000'000'000}, {"pid", 4242}, {"tunnel", false}})) << c.previous;
  }
}

TEST_F(RunningMarkerTest, TheTunnelFlagIsKeptOnDiskAndACleanExitLeavesNothing) {
  auto m = marker();
  EXPECT_FALSE(m.check(trail));
  m.setTunnelState(true);
  EXPECT_EQ(onDisk()["tunnel"], true);
  // The boot time is 30 s off the first marker's, which is within the slack and so still the same
  // boot.
  auto next = marker(1'000'030'000);
  EXPECT_TRUE(next.check(trail));  // the first was never shut down cleanly
  next.remove();
  EXPECT_FALSE(fs::exists(file()));
  auto after = marker();
  EXPECT_FALSE(after.check(trail));
  // The one record comes from the second marker; after remove, the third finds no file and adds
  // nothing.
  EXPECT_EQ(trail.errorRecords().size(), 1u);
}

// A parse failure costs only the old information: the new marker is written in the same check, and
// later tunnel changes reach the disk as usual.
TEST_F(RunningMarkerTest, AMalformedMarkerIsLoggedThenReplaced) {
  leave("{not json");
  test::LogCapture log;
  auto m = marker();
  EXPECT_FALSE(m.check(trail));
  EXPECT_EQ(log.count("[DiagCenter] running marker: "), 1u);
  EXPECT_EQ(onDisk()["pid"], 4242);
  m.setTunnelState(true);
  EXPECT_EQ(onDisk()["tunnel"], true);
}

// Equal texts match although the times are 900 s apart, and different texts do not match although
// the times are equal. The pairs with times only sit on both sides of the 120000 ms limit.
TEST(SameBoot, BootTextsWinOverBootTimes) {
  EXPECT_TRUE(RunningMarker::isSameBoot(json{{"boot", "b1"}, {"boot_ms", 0}}, json{{"boot", "b1"}, {"boot_ms", 900000}}));
  EXPECT_FALSE(RunningMarker::isSameBoot(json{{"boot", "b1"}, {"boot_ms", 5}}, json{{"boot", "b2"}, {"boot_ms", 5}}));
  EXPECT_FALSE(RunningMarker::isSameBoot(json{{"boot", ""}}, json{{"boot", ""}}));
  EXPECT_TRUE(RunningMarker::isSameBoot(json{{"boot_ms", 120000}}, json{{"boot_ms", 0}}));
  EXPECT_FALSE(RunningMarker::isSameBoot(json{{"boot_ms", 120001}}, json{{"boot_ms", 0}}));
  EXPECT_FALSE(RunningMarker::bootInfo().empty());
}

}  // namespace
}  // namespace kq
