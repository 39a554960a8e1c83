/*
 * Checks the log tail reader against real files in a temporary folder, and the timeline merge
 * against records built in memory. The larger log inputs are sized around the 512 KiB read limit,
 * so that the start offset, the dropped first line and the line limit decide the results. No state
 * passes between the two tests.
 */
#include "client/telemetry/diag_pack_sources.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using Lines = std::vector<std::string>;

TEST(DiagPackSources, CoreLogTail) {
  test::TempDir dir;
  // The temporary stream closes at the end of its statement, so the file is complete before its
  // path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    const auto path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // 3000 numbered lines of 200 bytes: 600 000 bytes, so the read starts inside line 379.
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(199, 'x');
    big += line + "\n";
  }
  // The read starts at 600,000 - 524,288 = 75,712, inside index 378. Indexes 379 to 2999 are 2621
  // whole lines, and the limit of 2000 leaves 1000 to 2999.
  const Lines bigTail = readCoreLogTail(write("big.log", big));
  ASSERT_EQ(bigTail.size(), kCoreLogTailLines);
  EXPECT_EQ(bigTail.front().rfind("line 1000 ", 0), 0u);
  EXPECT_EQ(bigTail.back().rfind("line 2999 ", 0), 0u);

  // 512 KiB after a 5-byte head: the read begins at the "p" line, which counts as cut all the same.
  const std::string cut = "head\n" + std::string(10, 'p') + "\n" + std::string(kCoreLogTailBytes - 11, 'q');
  const Lines cutTail = readCoreLogTail(write("cut.log", cut));
  ASSERT_EQ(cutTail.size(), 1u);
  EXPECT_EQ(cutTail[0], std::string(kCoreLogTailBytes - 11, 'q'));

  struct Case {
    std::string name;
    std::optional<std::filesystem::path> path;
    Lines expected;
  };
  const std::vector<Case> cases{
      {"no path", std::nullopt, {}},
      {"empty path", std::filesystem::path(), {}},
      {"missing file", dir.file("absent.log"), {}},
      {"a folder", dir.path(), {}},
      {"blank lines dropped, short file kept whole", write("small.log", "first\n\n  \t\nsecond\nthird"),
       {"first", "second", "third"}},
      {"malformed bytes replaced", write("bad.log", "ok\n\xFF\xFEtail\n"), {"ok", "\xEF\xBF\xBD\xEF\xBF\xBDtail"}},
  };
  for (const Case& c : cases) EXPECT_EQ(readCoreLogTail(c.path), c.expected) << c.name;
}

TEST(DiagPackSources, ConnectTimelinesKeepTheLastFiveWithTheRunningOneLast) {
  DiagRecords finished;
  for (int i = 0; i < 6; ++i) finished.push_back({{"outcome", "ok"}, {"n", i}});
  const DiagRecords idle = connectTimelines(finished, std::nullopt);
  ASSERT_EQ(idle.size(), 5u);
  EXPECT_EQ(idle.front()["n"], 1);

  // Six finished plus one running make seven, so n 0 and n 1 fall out and n 2 is in front.
  const DiagRecords running =
      connectTimelines(finished, RunningConnect{std::chrono::milliseconds(1500), {{"prepare", 0}, {"core_start", 900}}});
  ASSERT_EQ(running.size(), 5u);
  EXPECT_EQ(running.front()["n"], 2);
  // Comparing the dumped text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(running.back().dump(),
            R"({"outcome":"running","total_ms":1500,"steps":[{"stage":"prepare","t_ms":0},{"stage":"core_start","t_ms":900}]})");
  EXPECT_EQ(connectTimelines({}, std::nullopt), DiagRecords{});
}

}  // namespace
}  // namespace kq
