// Lane artefact writes survive a crash: a child is killed right after a durable write completes;
// the restarted store reuses what it finds and the next sweep leaves no temporary behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_artifact_store.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace fs = std::filesystem;

namespace kq {
namespace {

const std::string kRaw = "0123456789abcdefghijklmn";

TEST(LaneArtifactCrash, AnArtefactRenamedBeforeTheKillIsReusedAndARefReadsOldOrNew) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "lane-ip-rules";
  const auto artefact = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "artefact", kRaw}, temp.file("out"));
  EXPECT_TRUE(artefact.killed()) << artefact.out;
  const auto ref = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "ref"}, temp.file("out"));
  EXPECT_TRUE(ref.killed()) << ref.out;
  // A temporary the next write left behind, as a kill inside it would.
  std::ofstream(folder / "ref.json.tmp-1f2e") << "half";

  test::FakeClock clock;
  LaneArtifactStore store(kLaneIpSetLayout, 2097152, "LaneIpSet", [folder] { return folder; }, clock);
  int fetches = 0;
  LaneArtifactFetcher fetch = [&](LaneDownloadRequest) -> QCoro::Task<std::string> {
    ++fetches;
    co_return std::string();
  };
  const LaneDownloadRequest request{"/lip", std::string(64, '0'), sha256Hex(kRaw), 167952,
                                    static_cast<std::int64_t>(kRaw.size())};
  EXPECT_EQ(test::waitFor(store.ensureArtifact(request, fetch)), LaneRuleSetInstallResult::reused);
  EXPECT_EQ(fetches, 0);
  const auto text = test::waitFor(store.readNamedFile("ref.json", 16384));
  EXPECT_TRUE(text == "old" || text == "new") << text.value_or("(none)");
  test::waitFor(store.sweep({request.rawSha256}, false));
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kq
