/*
 * Drives the IP set service from update to loaded set against a scripted core, a fake clock and a
 * temporary directory. Most tests connect, publish a set, change the core's scripted status and
 * advance the clock so that the next poll tick reads it. Results are then read from the core's
 * calls, the lane reasons, the telemetry messages and the record on disk. Downloads run detached,
 * so a test has to wait for their effect before it checks anything that follows from them. The
 * last test covers the telemetry hooks without the service.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/async/worker.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_ip_set.h"
#include "client/lanes/lane_rules_telemetry.h"
#include "client/lanes/testing/lane_artefact_fixture.h"
#include "client/lanes/testing/recording_entry_lanes.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// What the core's "lane-ip" rule set answers.
struct ScriptedCore {
  // By default a reload is accepted and the core reports the empty inline set as running, the
  // state of a fresh connect.
  std::optional<std::int64_t> reloadCode = 0;
  std::optional<std::string> status = R"({"state":"ready","source":"inline"})";
  std::vector<std::string> calls;
  // The callbacks hold a pointer to this object and read its fields when called, so a test can
  // change the status between two ticks. The object must outlive the slot built from them.
  LaneRuleSetCalls calls_() {
    return {[this](const std::string&, const std::string& text) -> std::optional<std::int64_t> {
              calls.push_back("inline " + text);
              return reloadCode;
            },
            [this](const std::string&, const std::string& path, const std::string&, const std::string& options)
                -> std::optional<std::int64_t> {
              // Keeps just the file name, so that expected calls do not depend on the temporary
              // directory.
              calls.push_back("file " + fs::path(path).filename().string() + " " + options);
              return reloadCode;
            },
            [this](const std::string&) { return status; }, [] { return true; }};
  }
};

// The compressed bytes are derived from raw, which therefore has to be declared first. A test can
// replace gz afterwards to serve bytes that no longer match a descriptor taken earlier.
struct Blob {
  std::string raw;
  std::string gz = test::gzipBytes(raw);
  LaneIpSetDescriptor descriptor() const {
    // The counts are fixed at one IPv4 and no IPv6 entry; the tests expect these numbers in
    // summaries and telemetry.
    return {sha256Hex(raw), sha256Hex(gz), static_cast<std::int64_t>(raw.size()), 1, 0,
            "/api/v3/client/rules/lanes/" + sha256Hex(gz) + ".lip"};
  }
};

class LaneIpSetServiceTest : public ::testing::Test {
 protected:
  LaneIpSetServiceTest() {
    set_.setEnabled([] { return true; });
    // The path is noted before the failure is thrown, so failed tries count as requests too. Both
    // the switch and the blob are read at call time and can change between retries.
    set_.setFetcher([this](LaneDownloadRequest request) -> QCoro::Task<std::string> {
      requests_.push_back(request.path);
      if (fetchFails_) throw HttpException("lane blob unavailable", "https://panel.test/lane");
      co_return std::string(blob_.gz);
    });
  }

  // Downloads run beside the service; none may come back to a service that is gone.
  void TearDown() override {
    EXPECT_TRUE(test::waitUntil([] { return workersInFlight() == 0; }));
    test::drainEvents();
  }

  // The default scope matches the one connect() uses; a different one would drop the record.
  EntryLanesPlan plan(std::optional<LaneIpSetDescriptor> ip, std::string version = "v1", std::string scope = "A") {
    EntryLanesPlan p;
    p.ipRuleSet = std::move(ip);
    p.snapshotVersion = std::move(version);
    p.scopeKey = std::move(scope);
    return p;
  }
  LaneArtifactSlot slot() { return LaneArtifactSlot(kLaneIpSlot, core_.calls_(), {[] { return true; }, [](bool) { return true; }}); }
  fs::path dir() { return temp_.path() / "lane-ip-rules"; }
  bool stored() { return fs::exists(dir() / ("lane-ip-" + blob_.descriptor().rawSha256 + ".lip")); }
  // Parsing throws when the record does not exist yet, so call this after an update has been
  // saved.
  json refJson() {
    std::ifstream in(dir() / "ref.json");
    return json::parse(in);
  }
  // Connected with nothing applied yet: the core runs the empty inline set.
  void connect() {
    // Nothing is desired yet, so there is no plan. The commit then finds the inline set running,
    // records the empty set as applied and sees no difference to the desired side. The core gets
    // no reload call, which lets tests take the first call as the one their update caused.
    EXPECT_EQ(test::waitFor(set_.connectPlan(LaneIpSetCapability{}, std::string("A"))), std::nullopt);
    LaneIpSetPlan connectPlan{"", blob_.descriptor()};
    test::waitFor(set_.commitAfterConnect(slot(), connectPlan));
  }

  test::TempDir temp_;
  test::FakeClock clock_;
  test::RecordingEntryLanes reasons_;
  std::vector<std::pair<std::string, json>> anomalies_, reports_;
  ScriptedCore core_;
  Blob blob_{std::string(24, '\x01')};
  bool fetchFails_ = false;
  std::vector<std::string> requests_;
  // Declared last so that it is destroyed first: its callbacks use the clock, the reasons and the
  // message lists above.
  LaneIpSet set_{LaneIpSet::Parts{&clock_, [this] { return temp_.path() / "lane-ip-rules"; }, &reasons_,
                                  {[this](const std::string& k, const json& f) { anomalies_.emplace_back(k, f); },
                                   [this](const std::string& k, const json& f) { reports_.emplace_back(k, f); }, {}, {}},
                                  {}}};
};

TEST_F(LaneIpSetServiceTest, APublishedSetIsFetchedLoadedFromItsFileAndRecordedOnceReady) {
  connect();
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  // The update returns before the detached download is done; the core's first call shows that the
  // file was stored and handed over.
  ASSERT_TRUE(test::waitUntil([&] { return !core_.calls.empty(); }));
  EXPECT_EQ(requests_, std::vector<std::string>{blob_.descriptor().path});
  EXPECT_EQ(core_.calls, std::vector<std::string>{"file lane-ip-" + blob_.descriptor().rawSha256 + ".lip {}"});
  EXPECT_EQ(set_.statusSummary()["ip_state"], "behind");  // the core still runs the empty inline set

  // A building status for the right target keeps the poll going, so the first tick must not record
  // anything as ready.
  core_.status = R"({"state":"building","source":"file","target_sha":")" + blob_.descriptor().rawSha256 + "\"}";
  clock_.advance(250ms);
  EXPECT_TRUE(reasons_.of("lane_rule_set_ready").empty());
  core_.status = R"({"state":"ready","source":"file","build_ms":7,"current_sha":")" + blob_.descriptor().rawSha256 + "\"}";
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_ready").empty(); }));
  EXPECT_EQ(reasons_.of("lane_rule_set_ready")[0]["code"], "ready");
  EXPECT_EQ(set_.statusSummary(), json::parse(R"({"ip_state":"ready","sha16":")" + blob_.descriptor().rawSha256.substr(0, 16) +
                                              R"(","n_v4":1,"n_v6":0})"));
  EXPECT_EQ(refJson()["applied"]["raw_sha256"], blob_.descriptor().rawSha256);
  // One report and not two: the empty set found at connect is recorded but not reported.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].second["state"], "ready");
  EXPECT_EQ(reports_[0].second["build_ms"], 7);
  // Two steps of 250 ms on the fake clock since the connect, with no real time involved.
  EXPECT_EQ(reports_[0].second["ready_after_begin_ms"], 500);

  // Withdrawn: the core is handed the empty inline set.
  test::waitFor(set_.onPoolUpdate(plan(std::nullopt, "v2")));
  EXPECT_EQ(core_.calls.back(), "inline []");
  // The core still answers with the old file, so the record keeps it as applied although nothing
  // is desired any more.
  EXPECT_EQ(set_.statusSummary()["ip_state"], "behind");
  EXPECT_TRUE(refJson()["desired"].contains("withdrawn_at"));
}

// The panel withdraws the set while the core still loads it: the record names the empty set the
// session began with, and the core must be handed that one again.
TEST_F(LaneIpSetServiceTest, AWithdrawalWhileTheCoreStillLoadsTheSetReachesTheCore) {
  connect();
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  ASSERT_TRUE(test::waitUntil([&] { return !core_.calls.empty(); }));
  core_.status = R"({"state":"building","source":"file","target_sha":")" + blob_.descriptor().rawSha256 + "\"}";
  // Desired and applied are both the empty set here. Without the check for a running poll,
  // reconcile would see them as equal and leave the core loading the withdrawn file.
  test::waitFor(set_.onPoolUpdate(plan(std::nullopt, "v2")));
  EXPECT_EQ(core_.calls.back(), "inline []");
  core_.status = R"({"state":"ready","source":"inline"})";
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_ready").empty(); }));
  EXPECT_EQ(reasons_.of("lane_rule_set_ready")[0]["code"], "withdrawn");
}

// Runs each return code through the same inline reload and checks the lane reason and the
// telemetry message it leads to. The minus sign survives in the reason and is spelled "neg" in
// telemetry, so -5 gives "rc_-5" and "rc_neg5".
TEST_F(LaneIpSetServiceTest, ReloadCodesTable) {
  struct Case {
    std::optional<std::int64_t> code;
    std::string reason;
    json extras;
    std::optional<std::pair<std::string, json>> anomaly;
  };
  const std::vector<Case> cases{
      {0, "", {}, std::nullopt},
      {-2, "lane_rule_set_deferred", {{"rule_set", "lane-ip"}, {"code", "rc_-2"}}, std::nullopt},
      {-5, "lane_rule_set_failed", {{"rule_set", "lane-ip"}, {"code", "rc_-5"}},
       std::pair<std::string, json>{"rejected", {{"rule_set", "lane_ip"}, {"detail", "rc_neg5"}}}},
      {-3, "lane_rule_set_unsupported", {{"rule_set", "lane-ip"}, {"reason", "rc_-3"}},
       std::pair<std::string, json>{"unsupported", {{"rule_set", "lane_ip"}, {"detail", "rc_neg3"}}}},
      {std::nullopt, "lane_rule_set_unsupported", {{"rule_set", "lane-ip"}, {"reason", "host"}},
       std::pair<std::string, json>{"unsupported", {{"rule_set", "lane_ip"}, {"detail", "host"}}}},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    test::FakeClock clock;
    test::RecordingEntryLanes reasons;
    std::vector<std::pair<std::string, json>> anomalies;
    ScriptedCore core;
    // The core claims to run a file that no record knows, so the applied side stays empty. With
    // nothing desired that still counts as a difference, which is what makes the commit send the
    // inline reload.
    core.status = R"({"state":"ready","source":"file","current_sha":")" + std::string(64, 'f') + "\"}";
    core.reloadCode = c.code;
    LaneIpSet set(LaneIpSet::Parts{&clock, [&] { return temp.path(); }, &reasons,
                                   {[&](const std::string& k, const json& f) { anomalies.emplace_back(k, f); }, {}, {}, {}},
                                   [] { return true; }});
    LaneArtifactSlot slot(kLaneIpSlot, core.calls_(), {[] { return true; }, [](bool) { return true; }});
    test::waitFor(set.connectPlan(LaneIpSetCapability{}, std::string("A")));
    test::waitFor(set.commitAfterConnect(slot, {}));  // nothing desired: an inline reload
    ASSERT_EQ(core.calls, std::vector<std::string>{"inline []"});
    const std::string label = c.code ? std::to_string(*c.code) : "none";
    if (c.reason.empty()) {
      // The pending timer is the first poll tick; an accepted code leaves neither a reason nor an
      // anomaly yet.
      EXPECT_EQ(clock.pendingTimers(), 1u) << "a poll is started";
    } else {
      ASSERT_EQ(reasons.of(c.reason).size(), 1u) << label;
      EXPECT_EQ(reasons.of(c.reason)[0], c.extras) << label;
    }
    if (c.anomaly) {
      ASSERT_EQ(anomalies.size(), 1u) << label;
      EXPECT_EQ(anomalies[0], *c.anomaly) << label;
    } else {
      EXPECT_TRUE(anomalies.empty()) << label;
    }
  }
}

// No connect is made here: fetching depends on the desired set alone, not on a running core.
TEST_F(LaneIpSetServiceTest, DownloadFailuresWaitLongerEachTimeAndReportOnlyTheFirst) {
  fetchFails_ = true;
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  std::vector<std::int64_t> waits;
  for (int failure = 0; failure < 5; ++failure) {
    // The next failure arrives from a detached download, so the loop waits for the reason count to
    // grow before it reads the new wait.
    ASSERT_TRUE(test::waitUntil([&] { return reasons_.of("lane_rule_set_download_failed").size() == waits.size() + 1; }));
    waits.push_back(reasons_.of("lane_rule_set_download_failed").back()["retry_s"].get<std::int64_t>());
    // Stops one second short of the announced wait and expects no new request; the further second
    // then lets the retry start. With a wait of 30, that is 29 seconds of silence and then the
    // request.
    clock_.advance(std::chrono::seconds(waits.back() - 1));
    EXPECT_EQ(requests_.size(), waits.size()) << "not before its time";
    // The fifth retry is left waiting for the update below.
    if (failure < 4) clock_.advance(1s);
  }
  // The wait grows up to 1800 seconds and stays there. Five failures still make one telemetry
  // message.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 120, 600, 1800, 1800}));
  ASSERT_EQ(anomalies_.size(), 1u);
  EXPECT_EQ(anomalies_[0].second["detail"], "download_fetch");
  // Built from an exception with other texts, so the match shows that the recorded detail follows
  // from the kind of error and not from its message.
  const auto category = ErrorCategory::of(std::make_exception_ptr(HttpException("x", "y"))).label();
  EXPECT_EQ(reasons_.of("lane_rule_set_download_failed")[0]["detail"], category);
  EXPECT_FALSE(stored());

  // A second update of the same set while a retry waits starts nothing new.
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor(), "v2")));
  test::drainEvents();
  EXPECT_EQ(requests_.size(), 5u);
  fetchFails_ = false;
  // 1799 of the 1800 seconds passed in the loop, so one more starts the sixth request, which now
  // succeeds.
  clock_.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return stored(); }));
}

TEST_F(LaneIpSetServiceTest, ACorruptBlobNeverReachesTheDisk) {
  blob_.gz = test::gzipBytes("other bytes");
  // The descriptor comes from an untouched blob with the same raw bytes, so it promises the
  // original gzip hash while the fetcher serves other bytes.
  test::waitFor(set_.onPoolUpdate(plan(Blob{std::string(24, '\x01')}.descriptor())));
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_download_failed").empty(); }));
  EXPECT_EQ(reasons_.of("lane_rule_set_download_failed")[0]["code"], "gzipShaMismatch");
  EXPECT_EQ(anomalies_[0].second["detail"], "download_gzip_sha");
  // Just the record and its scope file may be there; a leftover partial or rejected download would
  // show up as another name.
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "ref.json" || name == "ref.scope") << name;
  }
}

TEST_F(LaneIpSetServiceTest, APollThatNeverSettlesEndsAfterAMinute) {
  connect();
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  ASSERT_TRUE(test::waitUntil([&] { return !core_.calls.empty(); }));
  core_.status = R"({"state":"building","source":"file","target_sha":")" + blob_.descriptor().rawSha256 + "\"}";
  // The poll's limit counts from its start. At 58 seconds it is still running, and the tick after
  // two more finds the minute used up.
  clock_.advance(58s);
  EXPECT_TRUE(reasons_.of("lane_rule_set_deferred").empty());
  clock_.advance(2s);
  ASSERT_EQ(reasons_.of("lane_rule_set_deferred").size(), 1u);
  EXPECT_EQ(reasons_.of("lane_rule_set_deferred")[0]["code"], "poll_timeout");
  EXPECT_EQ(anomalies_.back().first, "timeout");
  // The hash is shortened to 16 characters, and the order of the fields matters, as ordered_json
  // compares them in sequence.
  EXPECT_EQ(anomalies_.back().second, (json{{"rule_set", "lane_ip"},
                                           {"sha16", blob_.descriptor().rawSha256.substr(0, 16)},
                                           {"n_v4", 1},
                                           {"n_v6", 0},
                                           {"detail", "poll"}}));
}

// The first status names a foreign target with the core no longer busy, the second a cancelled
// load. Both must end the poll without a deferral, since neither says anything about the wanted
// set.
TEST_F(LaneIpSetServiceTest, APollEndsQuietlyOnceTheCoreWorksOnAnotherSetOrDroppedIt) {
  for (const std::string& status : {R"({"state":"ready","source":"file","target_sha":")" + std::string(64, 'e') + "\"}",
                                   std::string(R"({"state":"cancelled"})")}) {
    test::TempDir temp;
    test::FakeClock clock;
    test::RecordingEntryLanes reasons;
    ScriptedCore core;
    LaneIpSet set(LaneIpSet::Parts{&clock, [&] { return temp.path(); }, &reasons, {}, [] { return true; }});
    set.setFetcher([this](LaneDownloadRequest) -> QCoro::Task<std::string> { co_return std::string(blob_.gz); });
    LaneArtifactSlot slot(kLaneIpSlot, core.calls_(), {[] { return true; }, [](bool) { return true; }});
    test::waitFor(set.connectPlan(LaneIpSetCapability{}, std::string("A")));
    test::waitFor(set.commitAfterConnect(slot, {}));
    test::waitFor(set.onPoolUpdate(plan(blob_.descriptor())));
    // The connect found the inline set already running and sent no reload, so the file load is the
    // first call.
    ASSERT_TRUE(test::waitUntil([&] { return core.calls.size() == 1; })) << status;  // the file
    core.status = status;
    clock.advance(250ms);
    // No timer left means that the tick did not arm another one.
    EXPECT_EQ(clock.pendingTimers(), 0u) << status;
    EXPECT_TRUE(reasons.of("lane_rule_set_deferred").empty()) << status;
    // The service is local to the loop body, so its background work has to finish before the
    // iteration ends.
    EXPECT_TRUE(test::waitUntil([] { return workersInFlight() == 0; }));
    test::drainEvents();
  }
}

// The same failed status answers both ticks. The stored file is intact, so the first tick leads to
// a forced reload instead of a download, and the second finds the one retry for this session used.
TEST_F(LaneIpSetServiceTest, AnOpenFailureRetriesOnceWithForceThenFails) {
  connect();
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  ASSERT_TRUE(test::waitUntil([&] { return !core_.calls.empty(); }));
  core_.status = R"({"state":"failed","source":"file","last_error":"format","last_error_reason":"open_failed"})";
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return core_.calls.size() == 2; }));
  // The force option shows that the mark set by the failure was consumed by this reload; the first
  // call had gone out with "{}".
  EXPECT_EQ(core_.calls[1], "file lane-ip-" + blob_.descriptor().rawSha256 + R"(.lip {"force_retry":true})");
  EXPECT_EQ(reasons_.of("lane_rule_set_deferred").at(0)["code"], "open_failed_retry");
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_failed").empty(); }));
  EXPECT_EQ(reasons_.of("lane_rule_set_failed")[0]["code"], "open_failed");
  EXPECT_EQ(anomalies_.back().first, "failed");
  EXPECT_EQ(anomalies_.back().second["last_error"], "open_failed");
}

TEST_F(LaneIpSetServiceTest, AScopeChangeDropsTheRecordAndNamesTheNewScope) {
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor(), "v1", "A")));
  ASSERT_TRUE(test::waitUntil([&] { return stored(); }));
  test::LogCapture log;
  // The version is still "v1", so it is the change of scope that has to drop the record.
  test::waitFor(set_.onPoolUpdate(plan(std::nullopt, "v1", "B")));
  EXPECT_EQ(log.count("[LaneIpSet] scope changed: reference dropped"), 1u);
  std::ifstream scope(dir() / "ref.scope");
  // The scope file holds a digest of the scope key, not the key itself.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(scope), {}), *laneScopeDigest("B"));
  // Scope B starts empty: no withdrawal of A's set is recorded for it.
  EXPECT_FALSE(refJson()["desired"].contains("withdrawn_at"));
  EXPECT_EQ(set_.statusSummary(), (json{{"ip_state", "none"}}));
}

TEST_F(LaneIpSetServiceTest, ARestartReadsItsRecordAndReusesTheStoredFile) {
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  ASSERT_TRUE(test::waitUntil([&] { return stored(); }));
  // A second service on the same directory stands in for a restart: it shares the files but none
  // of the first one's memory.
  LaneIpSet restarted(LaneIpSet::Parts{&clock_, [this] { return dir(); }, &reasons_, {}, [] { return true; }});
  std::vector<std::string> fetched;
  restarted.setFetcher([&](LaneDownloadRequest request) -> QCoro::Task<std::string> {
    fetched.push_back(request.path);
    co_return std::string();
  });
  const auto connectPlan = test::waitFor(restarted.connectPlan(LaneIpSetCapability{}, std::string("A")));
  ASSERT_TRUE(connectPlan);
  EXPECT_EQ(connectPlan->descriptor, blob_.descriptor());
  EXPECT_TRUE(fs::exists(connectPlan->path));
  // Gives a wrongly scheduled download the chance to run, so that the empty list below means
  // something.
  test::drainEvents();
  EXPECT_TRUE(fetched.empty());
  // Without the core's capability there is no plan even though record and file are in order, and
  // the reason names what was lacking.
  EXPECT_EQ(test::waitFor(restarted.connectPlan(std::nullopt, std::string("A"))), std::nullopt);
  EXPECT_EQ(reasons_.of("lane_rule_set_unsupported").back(), (json{{"rule_set", "lane-ip"}, {"reason", "capability"}}));
  // Another scope has no IP set.
  EXPECT_EQ(test::waitFor(restarted.connectPlan(LaneIpSetCapability{}, std::string("B"))), std::nullopt);
}

// The record cannot be read at first (here a folder stands in its place): the connect plan goes
// without it, and once it can be read again the next operation finds it.
TEST_F(LaneIpSetServiceTest, ARecordThatCouldNotBeReadIsReadAgainByTheNextOperation) {
  test::waitFor(set_.onPoolUpdate(plan(blob_.descriptor())));
  ASSERT_TRUE(test::waitUntil([&] { return stored(); }));
  fs::rename(dir() / "ref.json", dir() / "ref.json.kept");
  // A folder under the record's name makes reading fail with an error. A record that is simply
  // absent would not do, since that is the normal start of a new scope.
  fs::create_directory(dir() / "ref.json");
  LaneIpSet restarted(LaneIpSet::Parts{&clock_, [this] { return dir(); }, &reasons_, {}, [] { return true; }});
  restarted.setFetcher([](LaneDownloadRequest) -> QCoro::Task<std::string> { co_return std::string(); });
  test::LogCapture log;
  EXPECT_EQ(test::waitFor(restarted.connectPlan(LaneIpSetCapability{}, std::string("A"))), std::nullopt);
  EXPECT_EQ(log.count("[LaneIpSet] connect plan failed: FileSystemException"), 1u);

  fs::remove(dir() / "ref.json");
  fs::rename(dir() / "ref.json.kept", dir() / "ref.json");
  // The same instance is used again on purpose: a failed load must not be remembered as an empty
  // record.
  const auto connectPlan = test::waitFor(restarted.connectPlan(LaneIpSetCapability{}, std::string("A")));
  ASSERT_TRUE(connectPlan);
  EXPECT_EQ(connectPlan->descriptor, blob_.descriptor());
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Sends one message of each kind through the hooks and looks at what reaches the two senders and
// the daily counters.
TEST(LaneIpSetTelemetryTest, MessagesGoThroughTheLaneRulesTelemetryBesideTheService) {
  test::FakeClock clock;
  std::vector<json> events, reports;
  LaneRulesTelemetry telemetry({&clock, [] { return true; }, [] { return std::optional<std::string>("u1"); }, "Linux",
                                "1.2.52", {}, {},
                                [&](json event) -> QCoro::Task<bool> {
                                  events.push_back(std::move(event));
                                  co_return true;
                                },
                                [&](json data) -> QCoro::Task<void> {
                                  reports.push_back(std::move(data));
                                  co_return;
                                },
                                {}});
  const LaneArtefactTelemetry hooks = laneArtefactTelemetry(telemetry, "LaneIpSet");
  // The path is not among the fields expected below: the telemetry drops it before the event is
  // sent.
  hooks.anomaly("failed", json{{"rule_set", "lane_ip"}, {"detail", "download_fetch"}, {"path", "/secret"}});
  hooks.report("ready", json{{"rule_set", "lane_ip"}, {"state", "withdrawn"}, {"n_v4", 0}});
  hooks.countDaily("reload_count", 1);
  test::LogCapture log;
  // Even an anomaly kind that the telemetry rejects must return normally to the caller; the log
  // line checked at the end shows that the error was caught.
  hooks.anomaly("bogus", json::object());  // logged, never thrown into the service
  // The senders are coroutines, so pending events are processed before the results are counted.
  test::drainEvents();
  ASSERT_EQ(events.size(), 1u);
  // Compared as text, so the order counts as well: the message's own fields come first, then
  // platform and app version.
  EXPECT_EQ(events[0]["fields"].dump(),
            R"({"detail":"download_fetch","rule_set":"lane_ip","platform":"Linux","app_version":"1.2.52"})");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["state"], "withdrawn");
  EXPECT_EQ(telemetry.dailyCounters().at("reload_count"), 1);
  EXPECT_EQ(log.count("[LaneIpSet] telemetry failed: ArgumentError"), 1u);
}

}  // namespace
}  // namespace kq
