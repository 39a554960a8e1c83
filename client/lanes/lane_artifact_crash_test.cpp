// Lane artefact writes survive a crash: a child is killed right after a durable write completes;
// the restarted store reuses what it finds and the next sweep leaves no temporary behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/testing/lane_artefact_fixture.h"
#include "client/lanes/testing/lane_telemetry_fixture.h"
#include "client/lanes/testing/recording_entry_lanes.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace fs = std::filesystem;

namespace kq {
namespace {

// Twenty-four characters. The child gets this text as an argument and the requests below give its
// size as the expected raw bytes, so both processes mean the same artefact.
const std::string kRaw = "0123456789abcdefghijklmn";

// Two children share one folder and each is killed, the first in its artefact step and the second
// in its ref step. The parent then opens a new store there, so what it sees can only come from
// disk.
TEST(LaneArtifactCrash, AnArtefactRenamedBeforeTheKillIsReusedAndARefReadsOldOrNew) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "lane-ip-rules";
  const auto artefact = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "artefact", kRaw}, temp.file("out"));
  // A child that ended by itself would leave a folder that says nothing about a crash, so the kill
  // itself is checked.
  EXPECT_TRUE(artefact.killed()) << artefact.out;
  const auto ref = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "ref"}, temp.file("out"));
  EXPECT_TRUE(ref.killed()) << ref.out;
  // A temporary the next write left behind, as a kill inside it would.
  std::ofstream(folder / "ref.json.tmp-1f2e") << "half";

  test::FakeClock clock;
  LaneArtifactStore store(kLaneIpSetLayout, 2097152, "LaneIpSet", [folder] { return folder; }, clock);
  int fetches = 0;
  // What this returns matters less than the counter: reuse has to be decided from the stored file
  // before the fetcher is called.
  LaneArtifactFetcher fetch = [&](LaneDownloadRequest) -> QCoro::Task<std::string> {
    ++fetches;
    co_return std::string();
  };
  const LaneDownloadRequest request{"/lip", std::string(64, '0'), sha256Hex(kRaw), 167952,
                                    static_cast<std::int64_t>(kRaw.size())};
  EXPECT_EQ(test::waitFor(store.ensureArtifact(request, fetch)), LaneRuleSetInstallResult::reused);
  EXPECT_EQ(fetches, 0);
  // Either whole text passes; a cut text, a mix or no file at all fails.
  const auto text = test::waitFor(store.readNamedFile("ref.json", 16384));
  EXPECT_TRUE(text == "old" || text == "new") << text.value_or("(none)");
  // The planted temporary has to go even with force false, while the artefact's digest stands in
  // the keep set.
  test::waitFor(store.sweep({request.rawSha256}, false));
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Here the kill comes before the artefact has its final name, so the results turn round: not
// intact, one fetch, then written instead of reused.
TEST(LaneArtifactCrash, AKillInsideAnArtefactsWriteFetchesItAgainAndTheSweepRemovesTheTemporary) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "lane-ip-rules";
  const auto run = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "temporary", kRaw}, temp.file("out"));
  ASSERT_TRUE(run.killed()) << run.out;
  // Lists the folder anew at each call, so one helper gives the count both before the restart and
  // after the sweep.
  const auto temporaries = [&folder] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++count;
    return count;
  };
  ASSERT_EQ(temporaries(), 1) << "the kill came inside the write";

  test::FakeClock clock;
  LaneArtifactStore store(kLaneIpSetLayout, 2097152, "LaneIpSet", [folder] { return folder; }, clock);
  // The second field is the digest of the compressed bytes and the third that of the raw text; the
  // body the fetcher returns below matches both.
  const LaneDownloadRequest request{"/lip", sha256Hex(test::gzipBytes(kRaw)), sha256Hex(kRaw), 167952,
                                    static_cast<std::int64_t>(kRaw.size())};
  // The temporary must not pass for the artefact. This is asked before ensureArtifact, which
  // stores the file and so changes the answer.
  EXPECT_FALSE(test::waitFor(store.hasIntactArtifact(request.rawSha256, request.expectedRawBytes)));
  int fetches = 0;
  LaneArtifactFetcher fetch = [&](LaneDownloadRequest) -> QCoro::Task<std::string> {
    ++fetches;
    co_return test::gzipBytes(kRaw);
  };
  EXPECT_EQ(test::waitFor(store.ensureArtifact(request, fetch)), LaneRuleSetInstallResult::written);
  EXPECT_EQ(fetches, 1);
  test::waitFor(store.sweep({request.rawSha256}, false));
  EXPECT_EQ(temporaries(), 0);
  EXPECT_TRUE(test::waitFor(store.hasIntactArtifact(request.rawSha256, request.expectedRawBytes)));
}

// One header line, then one rule whose match kind, host and port are parted by tabs.
const std::string kRuleSet = "lrb1\nexact\tdl.example.com\t443\n";

TEST(LaneArtifactCrash, ARuleSetKilledAfterItsAppliedRecordStartsFromItsStoredFile) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "lane-rules";
  const auto run = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "applied", kRuleSet}, temp.file("out"));
  ASSERT_TRUE(run.killed()) << run.out;

  test::FakeClock clock;
  test::RecordingEntryLanes reasons;
  LaneRuleSet restarted(LaneRuleSet::Parts{&clock, [folder] { return folder; }, &reasons, {}, [] { return true; }, {}, {}});
  int fetches = 0;
  restarted.setFetcher([&](LaneDownloadRequest) -> QCoro::Task<std::string> {
    ++fetches;
    co_return std::string();
  });
  const auto plan = test::waitFor(restarted.connectPlan({}, {}, std::string("A")));
  const auto* file = std::get_if<LaneRuleSetFileSource>(&plan.source);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->ref.rawSha256, sha256Hex(kRuleSet));
  ASSERT_TRUE(restarted.state());  // the record before or after the kill, never a broken one
  // The record may hold no applied entry; when it holds one, it has to name the very file the plan
  // uses.
  if (restarted.state()->applied) {
    EXPECT_EQ(restarted.state()->applied->source, LaneRulesSource(file->ref));
  }
  // A download runs beside the plan, so pending events are handled before the count is read;
  // without that, zero could just mean not started yet.
  test::drainEvents();
  EXPECT_EQ(fetches, 0);
}

// The record the child left must serve neither scope: each plan has to carry a list of rules, not
// a file source.
TEST(LaneArtifactCrash, AScopeChangeKilledAfterTheNewScopeIsNamedNeverUsesTheOldRecord) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "lane-rules";
  const auto run = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "scope", kRuleSet}, temp.file("out"));
  ASSERT_TRUE(run.killed()) << run.out;

  test::FakeClock clock;
  test::RecordingEntryLanes reasons;
  LaneRuleSet restarted(LaneRuleSet::Parts{&clock, [folder] { return folder; }, &reasons, {}, [] { return true; }, {}, {}});
  // One service goes through both scopes in this order, so the step back to A also shows that the
  // earlier record does not return once B was planned.
  for (const std::string scope : {"B", "A"}) {
    const auto plan = test::waitFor(restarted.connectPlan({}, {}, scope));
    EXPECT_TRUE(std::holds_alternative<std::vector<LaneDownloadRule>>(plan.source)) << scope;
  }
}

TEST(LaneArtifactCrash, ANewScopesRecordKilledAfterItsWriteIsNeverUsedInTheOldScope) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "lane-rules";
  const auto run = test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "scope-ref", kRuleSet}, temp.file("out"));
  ASSERT_TRUE(run.killed()) << run.out;
  std::ifstream written(folder / "ref.json");
  const std::string record((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Scope B's set is kRuleSet plus one more rule, so its digest differs from that of kRuleSet
  // alone and finding it tells whose record is on disk.
  ASSERT_NE(record.find(sha256Hex(kRuleSet + "exact\tother.example.com\t443\n")), std::string::npos)
      << "the kill came after scope B's record: " << record;

  test::FakeClock clock;
  test::RecordingEntryLanes reasons;
  LaneRuleSet restarted(LaneRuleSet::Parts{&clock, [folder] { return folder; }, &reasons, {}, [] { return true; }, {}, {}});
  const auto plan = test::waitFor(restarted.connectPlan({}, {}, std::string("A")));
  EXPECT_TRUE(std::holds_alternative<std::vector<LaneDownloadRule>>(plan.source));
  // The other scope's record is not kept in memory either, so nothing later can build on it.
  EXPECT_FALSE(restarted.state());
}

// The day's count of a kind is written before its anomaly goes out: whichever write the kill
// follows, the child and the restarted telemetry together send at most three of a kind that day,
// also when all three went out before the kill (the fourth write is another kind's); the next UTC
// day starts the counts again.
TEST(LaneArtifactCrash, AnAnomalyRecordKilledAfterItsWriteLeavesNoFourthOfTheDay) {
  // The child dies after write number killAt. At 1 the count is stored but nothing has gone out,
  // so 0 are sent before and 2 after; at 2 it is 1 and 1, at 3 it is 2 and 0, at 4 it is 3 and 0.
  // A kill can cost one message but not add one.
  for (int killAt = 1; killAt <= 4; ++killAt) {
    SCOPED_TRACE(killAt);
    test::TempDir temp;
    const fs::path folder = temp.path() / "prefs";
    const auto run =
        test::runChild({KQ_LANE_CRASH_CHILD, folder.string(), "telemetry", std::to_string(killAt)}, temp.file("out"));
    ASSERT_TRUE(run.killed()) << run.out;
    // The line break in the searched text ends the kind, so a longer kind that starts with the
    // same letters is not counted.
    const auto sentBefore = [&run](const std::string& kind) {
      int count = 0;
      for (std::size_t at = run.out.find("sent " + kind + "\n"); at != std::string::npos;
           at = run.out.find("sent " + kind + "\n", at + 1)) {
        ++count;
      }
      return count;
    };
    const int failedBefore = std::min(killAt - 1, 3);
    ASSERT_EQ(sentBefore("failed"), failedBefore) << run.out;

    test::FakeClock clock;
    // Opened in the folder the child wrote to, so the restarted telemetry goes on from the counts
    // on disk.
    PreferencesStore prefs(folder / test::kLaneTelemetryPreferences);
    std::vector<nlohmann::ordered_json> sent;
    LaneRulesTelemetry restarted(test::laneTelemetryParts(prefs, clock, &sent));
    for (int i = 0; i < 4; ++i) test::waitFor(restarted.reportAnomaly("failed", {{"n_v4", 10 + i}}));
    const int failedAfter = static_cast<int>(sent.size());
    EXPECT_EQ(failedAfter, 3 - std::min(killAt, 3));
    EXPECT_LE(failedBefore + failedAfter, 3) << "a fourth of the day went out";
    // Each of the four calls is either sent or counted as skipped: with killAt 1 two and two, with
    // killAt 3 none and four.
    EXPECT_EQ(restarted.skipCount("lane_rules_anomaly_capped"), 4 - failedAfter);
    EXPECT_TRUE(test::waitFor(restarted.reportAnomaly("timeout", {{"n_v4", 1}}))) << "another kind has its own three";

    // A full day reaches the next UTC date from whatever hour the clock stands at.
    clock.advance(std::chrono::hours(24));
    EXPECT_TRUE(test::waitFor(restarted.reportAnomaly("failed", {{"n_v4", 20}}))) << "a new UTC day";
  }
}

}  // namespace
}  // namespace kq
