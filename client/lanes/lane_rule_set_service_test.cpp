/*
 * Runs the whole service against a scripted core, a fetcher backed by a map, a fake clock and a
 * temporary directory. A test announces or withdraws a set through a pool update, begins a session
 * from a connect plan, then changes the core's status and advances the clock so the poll sees it.
 * Results are read from the core's calls, the stored ref.json, the recorded reasons and the
 * telemetry. Downloads and file work finish on workers, so tests wait for them after an update or
 * a clock step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_rule_set.h"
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

// What the core's "lane-dl" rule set answers.
struct ScriptedRuleSetCore {
  // Answered to inline and file reloads alike; an empty value makes the service report the reason
  // "host".
  std::optional<std::int64_t> reloadCode = 0;
  // Matches the embedded target, so a session begun with the inline rules causes no reload and the
  // first recorded call is the one a test provokes.
  std::optional<std::string> status = R"({"state":"ready","source":"inline"})";
  std::vector<std::string> calls;
  LaneRuleSetCalls calls_() {
    return {[this](const std::string&, const std::string& text) -> std::optional<std::int64_t> {
              calls.push_back("inline " + text);
              return reloadCode;
            },
            [this](const std::string&, const std::string& path, const std::string&, const std::string& options)
                -> std::optional<std::int64_t> {
              // Keeps the file name only, because the directory is a new temporary one in each
              // run; the options stay whole so their text can be compared.
              calls.push_back("file " + fs::path(path).filename().string() + " " + options);
              return reloadCode;
            },
            [this](const std::string&) { return status; }, [] { return true; }};
  }
};

// A published rule set: its lrb1 bytes, the gzip body and the descriptor a lanes document carries.
struct Bundle {
  // Members are filled in order by the brace lists, so a test that sets engineMin has to spell out
  // the gzip body before it.
  std::int64_t generation;
  std::string raw;
  // Computed from raw, which therefore has to stay declared above it.
  std::string gz = test::gzipBytes(raw);
  std::int64_t engineMin = 1;
  LaneRuleSetDescriptor descriptor() const {
    LaneRuleSetDescriptor d;
    d.generation = generation;
    // The compressed bytes' digest names the download, the unpacked bytes' digest names the stored
    // file and the set in the core's status.
    d.sha256 = sha256Hex(gz);
    d.rawSha256 = sha256Hex(raw);
    d.bytes = static_cast<std::int64_t>(gz.size());
    d.rawBytes = static_cast<std::int64_t>(raw.size());
    // A fixed value that has to come back unchanged in the reload options and in the configuration
    // record.
    d.engineBytes = 4096;
    d.exactCount = 1;
    d.engineMin = engineMin;
    return d;
  }
  std::string sha() const { return sha256Hex(raw); }
  std::string file() const { return "lane-dl-" + sha() + ".lrb"; }
  // Names the set as current_sha, the way a core that has finished loading it answers.
  std::string readyStatus() const { return R"({"state":"ready","source":"file","current_sha":")" + sha() + "\"}"; }
};

const std::vector<LaneDownloadRule> kServiceRules{{"dl.example.com", EntryDownloadMatchKind::suffix, {443}}};
const std::string kRulesText = R"([{"domain":"dl.example.com","match_kind":"suffix","ports":[443]}])";

// Holds one service with all it depends on. The tests share the data scope "A" between pool
// updates and connect plans, so both work on the same record; a test that needs another scope or a
// restart builds its own plan or service.
class LaneRuleSetServiceTest : public ::testing::Test {
 protected:
  LaneRuleSetServiceTest() {
    set_.setFetcher([this](LaneDownloadRequest request) -> QCoro::Task<std::string> {
      // Recorded before the outcome is decided, so failed attempts count as requests too.
      requests_.push_back(request.path);
      if (fetchFails_) throw HttpException("lane blob unavailable", "https://panel.test/lane");
      // A digest that was not served gets a body that is not gzip: the transfer succeeds and the
      // content check has to refuse it. An outage is played by the exception above instead.
      auto it = bodies_.find(request.gzSha256);
      co_return it == bodies_.end() ? std::string("not gzip") : it->second;
    });
  }

  // Lets workers finish and delivers their queued events while the members they use still exist.
  void TearDown() override {
    EXPECT_TRUE(test::waitUntil([] { return workersInFlight() == 0; }));
    test::drainEvents();
  }

  Bundle serve(Bundle bundle) {
    // Keyed by the compressed digest, the one the fetcher is asked for.
    bodies_[bundle.descriptor().sha256] = bundle.gz;
    return bundle;
  }
  // Rules and rules digest are the same in each plan, so a changed record comes from the rule set,
  // the version or the scope.
  EntryLanesPlan plan(std::optional<LaneRuleSetDescriptor> ruleSet, std::string version, std::string scope = "A") {
    EntryLanesPlan p;
    p.rulesDigest = "d";
    p.downloadRules = kServiceRules;
    p.ruleSet = std::move(ruleSet);
    p.snapshotVersion = std::move(version);
    p.scopeKey = std::move(scope);
    return p;
  }
  // Waits for the update itself, not for a download it may have started; tests that need the file
  // or the reload wait for those separately.
  void update(std::optional<LaneRuleSetDescriptor> ruleSet, std::string version) {
    test::waitFor(set_.onPoolUpdate(plan(std::move(ruleSet), std::move(version))));
  }
  // Each slot refers to the same core_, so a status set by a test is seen by sessions begun
  // earlier and later.
  LaneArtifactSlot slot() {
    return LaneArtifactSlot(kLaneRuleSetSlot, core_.calls_(), {[] { return true; }, [](bool) { return true; }});
  }
  fs::path dir() { return temp_.path() / "lane-rules"; }
  bool stored(const Bundle bundle) { return fs::exists(dir() / bundle.file()); }
  // Reads the file anew at each call, so the tests check what was stored and not what the service
  // holds in memory.
  json refJson() {
    std::ifstream in(dir() / "ref.json");
    return json::parse(in);
  }
  LaneRuleSetPlan connectPlan(LaneRuleSetCapability capability = {}) {
    return test::waitFor(set_.connectPlan(capability, kServiceRules, std::string("A")));
  }
  // Connected with what the plan names; the core answers `core_.status`.
  void connect() { test::waitFor(set_.beginSession(slot(), connectPlan())); }
  // Needed after a clock step: the step fires the timers, but the work they start may still be on
  // a worker or in the event queue.
  void settle() {
    EXPECT_TRUE(test::waitUntil([] { return workersInFlight() == 0; }));
    test::drainEvents();
  }

  test::TempDir temp_;
  test::FakeClock clock_;
  test::RecordingEntryLanes reasons_;
  std::vector<std::pair<std::string, json>> anomalies_, reports_;
  ScriptedRuleSetCore core_;
  std::map<std::string, std::string> bodies_;
  bool fetchFails_ = false;
  std::vector<std::string> requests_;
  // Declared last and so destroyed first, before the clock, the reasons and the lists its parts
  // refer to.
  LaneRuleSet set_{LaneRuleSet::Parts{&clock_, [this] { return dir(); }, &reasons_,
                                      {[this](const std::string& k, const json& f) { anomalies_.emplace_back(k, f); },
                                       [this](const std::string& k, const json& f) { reports_.emplace_back(k, f); },
                                       {}, {}},
                                      [] { return true; }, {}, {}}};
};

// Follows one set through its whole life: announced, downloaded, stored, handed to the core,
// polled while building, confirmed, named by the next connect and replaced by a newer generation.
TEST_F(LaneRuleSetServiceTest, APublishedRuleSetIsFetchedReloadedFromItsFileAndANewGenerationFollows) {
  connect();  // nothing recorded yet: the core runs the inline rules
  ASSERT_TRUE(std::holds_alternative<std::vector<LaneDownloadRule>>(connectPlan().source));
  const Bundle first = serve(Bundle{1, "lrb1\nexact\tdl.example.com\t443\n"});
  update(first.descriptor(), "v1");
  // The file reload is the last step of the chain, so once it is seen the download and the store
  // are done.
  ASSERT_TRUE(test::waitUntil([&] { return !core_.calls.empty() && core_.calls.back().starts_with("file"); }));
  EXPECT_EQ(requests_, std::vector<std::string>{"/api/v3/client/rules/lanes/" + first.descriptor().sha256 + ".lrb"});
  // The inline rules travel along as the fallback, in the same text an inline reload would use.
  EXPECT_EQ(core_.calls.back(), "file " + first.file() + R"( {"engine_bytes":4096,"fallback":)" + kRulesText + "}");

  // A build in progress must keep the poll going without a reason; the next poll, 250 ms later,
  // finds the set ready.
  core_.status = R"({"state":"building","source":"file","target_sha":")" + first.sha() + "\"}";
  clock_.advance(250ms);
  settle();
  EXPECT_TRUE(reasons_.of("lane_rule_set_ready").empty());
  core_.status = R"({"state":"ready","source":"file","build_ms":9,"current_sha":")" + first.sha() + "\"}";
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_ready").empty(); }));
  EXPECT_EQ(reasons_.of("lane_rule_set_ready")[0],
            (json{{"code", "ready"}, {"ref_kind", "rule_set"}, {"generation", 1}, {"sha16", first.sha().substr(0, 16)}}));
  EXPECT_EQ(refJson()["applied"]["raw_sha256"], first.sha());
  EXPECT_EQ(refJson()["lkg"]["raw_sha256"], first.sha());
  const auto ready = std::find_if(reports_.begin(), reports_.end(), [](const auto& r) { return r.first == "ready"; });
  ASSERT_NE(ready, reports_.end());
  EXPECT_EQ(ready->second["build_ms"], 9);
  // Two poll steps of 250 ms on the fake clock since the session began; the download before them
  // took no fake time.
  EXPECT_EQ(ready->second["ready_after_begin_ms"], 500);
  EXPECT_EQ(reports_.back().first, "daily");
  EXPECT_EQ(reports_.back().second["state"], "ready");

  // The next connect names the stored file.
  const auto filePlan = connectPlan();
  ASSERT_TRUE(std::holds_alternative<LaneRuleSetFileSource>(filePlan.source));
  EXPECT_EQ(fs::path(std::get<LaneRuleSetFileSource>(filePlan.source).path).filename(), first.file());
  EXPECT_EQ(laneRuleSetSource(filePlan).toJson()["engine_bytes"], 4096);

  // Generation 2 replaces it in the running core; a lower one is ignored.
  const Bundle second = serve(Bundle{2, "lrb1\nsuffix\tcdn.example.com\t80,443\n"});
  update(second.descriptor(), "v2");
  ASSERT_TRUE(test::waitUntil([&] { return core_.calls.back().starts_with("file " + second.file()); }));
  // Generation 1 comes with other bytes and a new version, yet generation 2 must stay desired.
  update(Bundle{1, "lrb1\nexact\told.example.com\t443\n"}.descriptor(), "v3");
  EXPECT_EQ(refJson()["desired"]["generation"], 2);
}


// The panel withdraws the set while the core still builds it: the record names the inline rules
// the session began with, and the core must be handed those again.
TEST_F(LaneRuleSetServiceTest, AWithdrawalWhileTheCoreStillBuildsTheSetReachesTheCore) {
  connect();
  const Bundle first = serve(Bundle{1, "lrb1\nexact\tdl.example.com\t443\n"});
  update(first.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return !core_.calls.empty() && core_.calls.back().starts_with("file"); }));
  // The target_sha makes this status miss the embedded target. With the default inline status the
  // core would seem to run the right rules already and no reload would be expected.
  core_.status = R"({"state":"building","source":"file","target_sha":")" + first.sha() + "\"}";
  update(std::nullopt, "v2");
  EXPECT_TRUE(core_.calls.back().starts_with("inline")) << core_.calls.back();
}
// Works on the record alone: no session is begun, and the sets are not served, so what is checked
// is what ref.json desires after each update.
TEST_F(LaneRuleSetServiceTest, PoolUpdatesTable) {
  const Bundle one{3, "lrb1\none\n"};
  // The same generation as the set above with different bytes, hence different digests.
  const Bundle conflict{3, "lrb1\nconflict\n"};
  // Withdrawal leaves the inline rules as desired; re-announcing counts a re-entry.
  update(one.descriptor(), "v1");
  EXPECT_TRUE(test::waitFor(set_.isDesired(one.descriptor())));
  update(std::nullopt, "v2");
  EXPECT_FALSE(test::waitFor(set_.isDesired(one.descriptor()))) << "withdrawn";
  json desired = refJson()["desired"];
  EXPECT_EQ(desired["kind"], "embedded");
  EXPECT_EQ(desired["withdrawn"], true);
  EXPECT_EQ(desired["digest"], laneRulesDigest(kServiceRules));
  update(one.descriptor(), "v3");
  EXPECT_EQ(refJson()["desired"]["raw_sha256"], one.sha());
  // The first announcement does not count; only the return after a withdrawal does.
  EXPECT_EQ(refJson()["flap"]["reentries"].size(), 1u);

  // The same generation with other bytes keeps what was desired, reported three times a day.
  for (int i = 0; i < 5; ++i) update(conflict.descriptor(), "c" + std::to_string(i));
  EXPECT_EQ(refJson()["desired"]["raw_sha256"], one.sha());
  EXPECT_FALSE(test::waitFor(set_.isDesired(conflict.descriptor()))) << "same generation, other bytes";
  EXPECT_TRUE(test::waitFor(set_.isDesired(one.descriptor())));
  // Five conflicting updates on one day, of which the cap lets three through.
  ASSERT_EQ(reasons_.of("lane_rule_set_gen_conflict").size(), 3u);
  EXPECT_EQ(reasons_.of("lane_rule_set_gen_conflict")[0],
            (json{{"generation", 3}, {"sha16_desired", one.sha().substr(0, 16)}, {"sha16_header", conflict.sha().substr(0, 16)}}));
  // Moves the clock to the next UTC date, where the cap starts again and the conflict is recorded
  // a fourth time.
  clock_.advance(24h);
  update(conflict.descriptor(), "next-day");
  EXPECT_EQ(reasons_.of("lane_rule_set_gen_conflict").size(), 4u);
  // An unreadable section changes nothing.
  auto invalid = plan(std::nullopt, "bad");
  // Without this flag the plan would look like a withdrawal, as it carries no set; the flag is
  // what keeps the desired set in place.
  invalid.ruleSetInvalid = true;
  test::waitFor(set_.onPoolUpdate(invalid));
  EXPECT_EQ(refJson()["desired"]["raw_sha256"], one.sha());
  EXPECT_EQ(reasons_.of("lane_rule_set_invalid").size(), 1u);
}

// Each withdrawal followed by the same set counts as one re-entry. The three in the loop fall
// within the first 30 s, so all are inside the ten minute window when the fourth arrives.
TEST_F(LaneRuleSetServiceTest, AFourthReentryWithinTenMinutesIsHeldForAMinuteThenAdopted) {
  const Bundle bundle = serve(Bundle{1, "lrb1\nflap\n"});
  update(bundle.descriptor(), "v0");
  for (int i = 1; i <= 3; ++i) {
    update(std::nullopt, "w" + std::to_string(i));
    clock_.advance(10s);
    update(bundle.descriptor(), "a" + std::to_string(i));
    EXPECT_EQ(refJson()["desired"]["kind"], "rule_set") << i;
  }
  update(std::nullopt, "w4");
  update(bundle.descriptor(), "a4");
  // The withdrawal stays in the record during the hold, although the panel has announced the set
  // again.
  EXPECT_EQ(refJson()["desired"]["withdrawn"], true);
  ASSERT_EQ(reasons_.of("lane_rules_flap").size(), 1u);
  // Counts the re-entries already admitted, not the one being held.
  EXPECT_EQ(reasons_.of("lane_rules_flap")[0], (json{{"generation", 1}, {"reentries", 3}}));
  EXPECT_EQ(anomalies_.back().first, "flap");
  // One second short of the hold; the next step completes 60 s and the parked set is adopted
  // without another update.
  clock_.advance(59s);
  settle();
  EXPECT_EQ(refJson()["desired"]["withdrawn"], true);
  clock_.advance(1s);
  settle();
  EXPECT_EQ(refJson()["desired"]["raw_sha256"], bundle.sha());
}

// Walks one service through the sources a connect can name, so each part depends on the record the
// part before it left behind.
TEST_F(LaneRuleSetServiceTest, ConnectPlansTable) {
  const Bundle known{1, "lrb1\nknown\n"};
  const Bundle wanted{2, "lrb1\nwanted\n"};
  // Generation 1 became ready: it is the last known good one.
  serve(known);
  // Set before the session begins, so the core confirms generation 1 at once and it is recorded as
  // last known good.
  core_.status = known.readyStatus();
  update(known.descriptor(), "v1");
  // The file has to be stored first, otherwise the connect plan could not name it.
  ASSERT_TRUE(test::waitUntil([&] { return stored(known); }));
  connect();
  EXPECT_EQ(refJson()["lkg"]["raw_sha256"], known.sha());
  set_.clearPending();

  fetchFails_ = true;  // generation 2 cannot be fetched yet
  update(wanted.descriptor(), "v2");
  settle();
  const auto fileOf = [](const LaneRuleSetPlan& p) {
    const auto* file = std::get_if<LaneRuleSetFileSource>(&p.source);
    return file ? fs::path(file->path).filename().string() : std::string("inline");
  };
  EXPECT_EQ(fileOf(connectPlan()), known.file()) << "the last known good one while the desired is missing";
  // The fake clock has not moved since generation 1 became ready, so its age is now exactly 24
  // hours, and the limit is exclusive.
  clock_.advance(24h);
  settle();
  EXPECT_EQ(fileOf(connectPlan()), "inline") << "a day old: no longer";

  fetchFails_ = false;
  serve(wanted);
  // No new announcement is made; moving the clock is enough for the service to fetch generation 2
  // again, now with success.
  clock_.advance(1800s);
  ASSERT_TRUE(test::waitUntil([&] { return stored(wanted); }));
  EXPECT_EQ(fileOf(connectPlan()), wanted.file());

  // An engine too old for the desired set runs the inline rules.
  const Bundle newer{3, "lrb1\nnewer\n", test::gzipBytes("lrb1\nnewer\n"), 2};
  serve(newer);
  update(newer.descriptor(), "v3");
  ASSERT_TRUE(test::waitUntil([&] { return stored(newer); }));
  // Engine 1 is below the set's minimum of 2, so the inline rules are chosen although the file is
  // stored.
  const auto plan = connectPlan(LaneRuleSetCapability{1, 1, false, std::string("2.37.1")});
  EXPECT_EQ(fileOf(plan), "inline");
  EXPECT_EQ(plan.inlineRules, kServiceRules);
  EXPECT_EQ(reasons_.of("lane_rule_set_unsupported").back(),
            (json{{"reason", "engine"}, {"generation", 3}, {"engine_min", 2}, {"engine_version", 1}}));
  EXPECT_EQ(anomalies_.back(), (std::pair<std::string, json>{"unsupported", {{"detail", "engine"}}}));

  // No capability, or the core's functions missing: no lane rule set at all.
  EXPECT_EQ(test::waitFor(planLaneRuleSet(set_, json::object(), kServiceRules, true, std::string("A"))), std::nullopt);
  EXPECT_EQ(reasons_.of("lane_rule_set_unsupported").back(), (json{{"reason", "capability"}}));
  // A complete capability record, so the two calls below differ only in whether the core's
  // functions are bound: false gives "symbols", true gives a plan.
  const json capabilities{{"lane_rule_set",
                           {{"schema_version", 1}, {"formats", {"lrb1"}}, {"async_reload", true},
                            {"inline_source", true}, {"engine_version", 1}}}};
  EXPECT_EQ(test::waitFor(planLaneRuleSet(set_, capabilities, kServiceRules, false, std::string("A"))), std::nullopt);
  EXPECT_EQ(reasons_.of("lane_rule_set_unsupported").back(), (json{{"reason", "symbols"}}));
  EXPECT_TRUE(test::waitFor(planLaneRuleSet(set_, capabilities, kServiceRules, true, std::string("A"))));
}

// Gives the same inline reload a different return code per row and checks how it is recorded,
// reported and whether it may be tried again.
TEST_F(LaneRuleSetServiceTest, ReloadCodesTable) {
  struct Case {
    std::optional<std::int64_t> code;
    std::string reason;
    json extras;
    std::optional<std::pair<std::string, json>> anomaly;
  };
  const json embedded{{"ref_kind", "embedded"}};
  // Code -2 is a mere delay and raises no anomaly. Code -5 is a rejection; -3 and no code at all
  // mean the core cannot do it. Reasons keep the code as it is, anomalies spell the minus sign
  // out.
  const std::vector<Case> cases{
      {-2, "lane_rule_set_deferred", {{"code", "rc_-2"}, {"ref_kind", "embedded"}}, std::nullopt},
      {-5, "lane_rule_set_failed", {{"code", "rc_-5"}, {"ref_kind", "embedded"}},
       std::pair<std::string, json>{"rejected", {{"detail", "rc_neg5"}, {"ref_kind", "embedded"}}}},
      {-3, "lane_rule_set_unsupported", {{"reason", "rc_-3"}},
       std::pair<std::string, json>{"unsupported", {{"detail", "rc_neg3"}}}},
      {std::nullopt, "lane_rule_set_unsupported", {{"reason", "host"}},
       std::pair<std::string, json>{"unsupported", {{"detail", "host"}}}},
  };
  for (const auto& c : cases) {
    // Each row has its own directory, clock and core, so a failure remembered for one code cannot
    // hold back the next row's reload.
    test::TempDir temp;
    test::FakeClock clock;
    test::RecordingEntryLanes reasons;
    std::vector<std::pair<std::string, json>> anomalies;
    ScriptedRuleSetCore core;
    core.status = R"({"state":"ready","source":"file","current_sha":")" + std::string(64, 'f') + "\"}";
    core.reloadCode = c.code;
    LaneRuleSet set(LaneRuleSet::Parts{&clock, [&] { return temp.path(); }, &reasons,
                                       {[&](const std::string& k, const json& f) { anomalies.emplace_back(k, f); }, {}, {}, {}},
                                       [] { return true; }, {}, {}});
    LaneArtifactSlot slot(kLaneRuleSetSlot, core.calls_(), {[] { return true; }, [](bool) { return true; }});
    test::waitFor(set.onPoolUpdate(plan(std::nullopt, "v1")));
    const auto inlinePlan = test::waitFor(set.connectPlan({}, kServiceRules, std::string("A")));
    test::waitFor(set.beginSession(slot, inlinePlan));  // the core runs a file nobody knows: an inline reload
    ASSERT_EQ(core.calls, std::vector<std::string>{"inline " + kRulesText});
    const std::string label = c.code ? std::to_string(*c.code) : "none";
    ASSERT_EQ(reasons.of(c.reason).size(), 1u) << label;
    EXPECT_EQ(reasons.of(c.reason)[0], c.extras) << label;
    ASSERT_EQ(anomalies.size(), c.anomaly ? 1u : 0u) << label;
    if (c.anomaly) {
      EXPECT_EQ(anomalies[0], *c.anomaly) << label;
    }
    // A failed reload is not repeated within the session.
    test::waitFor(set.reapply());
    // The deferred reload is sent again by reapply, making two calls; the other codes stay at one.
    EXPECT_EQ(core.calls.size(), c.code == -2 ? 2u : 1u) << label;
  }
}

// Hands the core one published set per row, then lets the first poll find a status that ends the
// attempt, either as a failure or as a deferral.
TEST_F(LaneRuleSetServiceTest, StatusEvaluationTable) {
  struct Case {
    std::string name;
    std::string status;  // %s: the rule set's raw digest
    std::string reason;
    std::string code;
  };
  // The code usually comes from last_error, but "no_fallback" comes from the warnings and
  // "timeout" from the state itself. A format error counts as failed here because the stored file
  // still matches its digest.
  const std::vector<Case> cases{
      {"headroom", R"({"state":"failed","source":"file","target_sha":"%s","last_error":"headroom"})",
       "lane_rule_set_failed", "headroom"},
      {"no fallback", R"({"state":"failed","source":"file","target_sha":"%s","warnings":["no_fallback"]})",
       "lane_rule_set_failed", "no_fallback"},
      {"format, file intact", R"({"state":"failed","source":"file","target_sha":"%s","last_error":"format"})",
       "lane_rule_set_failed", "format"},
      {"other error", R"({"state":"failed","source":"file","target_sha":"%s","last_error":"oom"})",
       "lane_rule_set_deferred", "oom"},
      {"timeout", R"({"state":"timeout","source":"file","target_sha":"%s"})", "lane_rule_set_deferred", "timeout"},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    test::FakeClock clock;
    test::RecordingEntryLanes reasons;
    ScriptedRuleSetCore core;
    LaneRuleSet set(LaneRuleSet::Parts{&clock, [&] { return temp.path(); }, &reasons, {}, [] { return true; }, {}, {}});
    const Bundle bundle{1, "lrb1\nstatus\n"};
    set.setFetcher([&](LaneDownloadRequest) -> QCoro::Task<std::string> { co_return std::string(bundle.gz); });
    LaneArtifactSlot slot(kLaneRuleSetSlot, core.calls_(), {[] { return true; }, [](bool) { return true; }});
    // The session begins on the inline rules before the set is announced, so the single call
    // awaited below is the file reload.
    test::waitFor(set.beginSession(slot, test::waitFor(set.connectPlan({}, kServiceRules, std::string("A")))));
    test::waitFor(set.onPoolUpdate(plan(bundle.descriptor(), "v1")));
    ASSERT_TRUE(test::waitUntil([&] { return core.calls.size() == 1; })) << c.name;
    std::string status = c.status;
    // The statuses are written with a placeholder because the digest is known only once the bundle
    // exists.
    status.replace(status.find("%s"), 2, bundle.sha());
    core.status = status;
    clock.advance(250ms);
    ASSERT_TRUE(test::waitUntil([&] { return !reasons.of(c.reason).empty(); })) << c.name;
    EXPECT_EQ(reasons.of(c.reason)[0]["code"], c.code) << c.name;
    // No timer is left, so neither the poll nor a retry goes on after the outcome.
    EXPECT_EQ(clock.pendingTimers(), 0u) << c.name << ": the poll ended";
    // Done inside the loop, since the service and the core of this row are destroyed at its end,
    // before TearDown runs.
    EXPECT_TRUE(test::waitUntil([] { return workersInFlight() == 0; }));
    test::drainEvents();
  }
}

TEST_F(LaneRuleSetServiceTest, AnInlineFallbackOutOfHeadroomIsRecordedAndNotRetriedInTheSession) {
  const Bundle bundle = serve(Bundle{1, "lrb1\nheadroom\n"});
  connect();
  update(bundle.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return core_.calls.size() == 1; }));  // the file
  // The target still names the set while the source is "inline": the core gave up the file and
  // then had no headroom for the fallback either. This combination is recorded as
  // "fallback_failed", not as plain "headroom".
  core_.status = R"({"state":"failed","source":"inline","admission":"fallback_rebuild","last_error":"headroom","target_sha":")" +
                 bundle.sha() + "\"}";
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_failed").empty(); }));
  EXPECT_EQ(reasons_.of("lane_rule_set_failed")[0]["code"], "fallback_failed");
  EXPECT_EQ(anomalies_.back().first, "headroom");
  EXPECT_EQ(anomalies_.back().second["admission"], "fallback_rebuild");
  settle();
  // The record shows the inline rules as applied, with the reason, although the set is still the
  // desired one.
  EXPECT_EQ(refJson()["applied"]["kind"], "embedded");
  EXPECT_EQ(refJson()["applied"]["reason"], "fallback_failed");
  test::waitFor(set_.reapply());
  // Still the one file reload: the failed attempt also stops a reapply in the same session.
  EXPECT_EQ(core_.calls.size(), 1u);
}

// The counterpart of the intact file in the status table: here the file no longer matches its
// digest, so the error is blamed on the file and not on the set.
TEST_F(LaneRuleSetServiceTest, AFormatFailureOfAChangedFileDeletesItAndFetchesItAgain) {
  const Bundle bundle = serve(Bundle{1, "lrb1\nformat\n"});
  connect();
  update(bundle.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return core_.calls.size() == 1; }));
  {
    // Overwrites the stored file under its old name, so its content no longer has the digest the
    // name promises.
    std::ofstream damaged(dir() / bundle.file(), std::ios::trunc);
    damaged << "damaged";
  }
  core_.status = R"({"state":"failed","source":"file","last_error":"format","target_sha":")" + bundle.sha() + "\"}";
  clock_.advance(250ms);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rule_set_deferred").empty(); }));
  // Deferred and not failed, because a new download can still bring the set to the core.
  EXPECT_EQ(reasons_.of("lane_rule_set_deferred")[0]["code"], "format_missing");
  ASSERT_TRUE(test::waitUntil([&] { return requests_.size() == 2; }));
  ASSERT_TRUE(test::waitUntil([&] { return core_.calls.size() == 2; }));
  // The same digest goes to the core a second time, now with force_retry in its options.
  EXPECT_NE(core_.calls.back().find(R"("force_retry":true)"), std::string::npos);
}

TEST_F(LaneRuleSetServiceTest, ACorruptBlobRetriesOnScheduleAndNeverReachesTheDisk) {
  const Bundle bundle{1, "lrb1\ncorrupt\n"};
  // A valid gzip body under the wrong digest, so it is the digest check that must refuse it, not
  // the unpacking.
  bodies_[bundle.descriptor().sha256] = test::gzipBytes("other bytes");
  update(bundle.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return reasons_.of("lane_rule_set_download_failed").size() == 1; }));
  const json first = reasons_.of("lane_rule_set_download_failed")[0];
  EXPECT_EQ(first["code"], "gzipShaMismatch");
  EXPECT_EQ(first["retry_s"], 30);
  EXPECT_EQ(anomalies_.at(0), (std::pair<std::string, json>{"failed", {{"ref_kind", "rule_set"},
                                                                        {"generation_applied", 1},
                                                                        {"sha16_applied", bundle.sha().substr(0, 16)},
                                                                        {"detail", "download_gzip_sha"}}}));
  // One second before the first retry is due, so the request count must not have moved.
  clock_.advance(29s);
  settle();
  EXPECT_EQ(requests_.size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return reasons_.of("lane_rule_set_download_failed").size() == 2; }));
  // The second failure waits longer than the first: 120 s after 30 s.
  EXPECT_EQ(reasons_.of("lane_rule_set_download_failed")[1]["retry_s"], 120);
  // Only the record and its scope may be there; a bundle or a partial file would mean unverified
  // bytes were stored.
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "ref.json" || name == "ref.scope") << name;
  }
  // Waiting more than ten minutes is reported once as stale.
  clock_.advance(120s);
  settle();
  // The set has now been wanted for 30 + 120 + 600 = 750 s, past the ten minutes; after the first
  // two waits it was only 150 s.
  clock_.advance(600s);
  ASSERT_TRUE(test::waitUntil([&] { return !reasons_.of("lane_rules_stale").empty(); }));
  // A further wait with the set still missing must not add a second report.
  clock_.advance(1800s);
  settle();
  EXPECT_EQ(reasons_.of("lane_rules_stale").size(), 1u);
}

// A withdrawn set may return, so its file outlives the withdrawal for a while even though the core
// has moved on.
TEST_F(LaneRuleSetServiceTest, ASetWithdrawnForAWeekLetsTheSweepRemoveTheAppliedAndKnownGoodFiles) {
  const Bundle bundle = serve(Bundle{1, "lrb1\nsweep\n"});
  // Lets the session below confirm the set at once, which makes the file both the applied and the
  // last known good one.
  core_.status = bundle.readyStatus();
  update(bundle.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return stored(bundle); }));
  connect();
  EXPECT_EQ(refJson()["applied"]["raw_sha256"], bundle.sha());
  // From here the core reports the inline rules, so it no longer uses the file.
  core_.status = R"({"state":"ready","source":"inline"})";
  update(std::nullopt, "v2");
  settle();
  // The core runs the inline rules now; the file stays while the set may come back.
  clock_.advance(250ms);
  settle();
  EXPECT_TRUE(stored(bundle));
  clock_.advance(std::chrono::hours(24 * 7));
  // Seven days after the withdrawal the file has to be gone once the next session has begun.
  test::waitFor(set_.beginSession(slot(), connectPlan()));
  EXPECT_FALSE(stored(bundle));
}

TEST_F(LaneRuleSetServiceTest, AScopeChangeDropsTheRecord) {
  const Bundle bundle = serve(Bundle{1, "lrb1\nscope\n"});
  update(bundle.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return stored(bundle); }));
  test::LogCapture log;
  // The version is the same as before, so the new scope alone has to cause the drop.
  test::waitFor(set_.onPoolUpdate(plan(std::nullopt, "v1", "B")));
  EXPECT_EQ(log.count("[LaneRuleSet] scope changed: reference dropped"), 1u);
  // A missing member reads as null here, so this checks that B's record carries no withdrawal mark
  // taken over from A.
  EXPECT_EQ(refJson()["desired"]["withdrawn"], nullptr) << "scope B never had A's set";
  // A restart in scope B reads B's record.
  LaneRuleSet restarted(LaneRuleSet::Parts{&clock_, [this] { return dir(); }, &reasons_, {}, [] { return true; }, {}, {}});
  const auto inlinePlan = test::waitFor(restarted.connectPlan({}, kServiceRules, std::string("B")));
  EXPECT_TRUE(std::holds_alternative<std::vector<LaneDownloadRule>>(inlinePlan.source));
}

// Each daily step hands on only the lane-rules headers seen and missed since the step before it.
TEST_F(LaneRuleSetServiceTest, TheDailyStepCountsTheHeadersSinceTheStepBefore) {
  // The service reads this through a reference at each step, so changing it between updates plays
  // the process-wide counters.
  LaneHeaderCounts headers;
  std::vector<std::pair<std::string, std::int64_t>> counted;
  LaneArtefactTelemetry telemetry{{}, {}, [&](const std::string& c, std::int64_t n) { counted.emplace_back(c, n); }, {}};
  LaneRuleSet set(LaneRuleSet::Parts{&clock_, [this] { return dir(); }, &reasons_, telemetry, [] { return true; }, {}, {},
                                     [&] { return headers; }});
  // The service starts from marks of zero, so the first step hands on the full 3 and 1.
  headers = {3, 1};
  test::waitFor(set.onPoolUpdate(plan(std::nullopt, "v1")));
  // Seen rises from 3 to 5 and missing stays at 1, so the second step hands on only 2 seen; a
  // difference of zero is not sent, which leaves the third step silent.
  headers.seen = 5;
  test::waitFor(set.onPoolUpdate(plan(std::nullopt, "v2")));
  test::waitFor(set.onPoolUpdate(plan(std::nullopt, "v3")));
  EXPECT_EQ(counted, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"header_seen", 3}, {"header_missing", 1}, {"header_seen", 2}}));
}

// A scope record that cannot be read at first must not pass for a scope change that drops the
// record; once it reads again, the next connect plan names the stored file.
TEST_F(LaneRuleSetServiceTest, ARecordThatCouldNotBeReadIsReadAgainByTheNextOperation) {
  const Bundle bundle = serve(Bundle{1, "lrb1\nretry\n"});
  update(bundle.descriptor(), "v1");
  ASSERT_TRUE(test::waitUntil([&] { return stored(bundle); }));
  // A directory under the record's name makes the read fail, which differs from a record that does
  // not exist.
  fs::rename(dir() / "ref.scope", dir() / "ref.scope.kept");
  fs::create_directory(dir() / "ref.scope");
  // A fresh service, because the first one already holds the record in memory.
  LaneRuleSet restarted(LaneRuleSet::Parts{&clock_, [this] { return dir(); }, &reasons_, {}, [] { return true; }, {}, {}});
  const auto first = test::waitFor(restarted.connectPlan({}, kServiceRules, std::string("A")));
  // The connect still gets a plan; an unreadable record costs it the file, not the lane's rules.
  EXPECT_TRUE(std::holds_alternative<std::vector<LaneDownloadRule>>(first.source));

  // The directory has to go first, as a file cannot be renamed over it.
  fs::remove(dir() / "ref.scope");
  fs::rename(dir() / "ref.scope.kept", dir() / "ref.scope");
  // The same service is asked again, so the failed read must not have been remembered as an empty
  // record.
  const auto second = test::waitFor(restarted.connectPlan({}, kServiceRules, std::string("A")));
  ASSERT_TRUE(std::holds_alternative<LaneRuleSetFileSource>(second.source));
  EXPECT_EQ(std::get<LaneRuleSetFileSource>(second.source).ref.rawSha256, bundle.descriptor().rawSha256);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Compares the complete record for both kinds of source, so an additional or missing member fails
// as well.
TEST(LaneRuleSetPlanRecord, TheConfigurationRecordOfEachSource) {
  const std::vector<LaneDownloadRule> rules{{"dl.example.com", EntryDownloadMatchKind::suffix, {443}}};
  const json listed = json::parse(R"([{"domain":"dl.example.com","match_kind":"suffix","ports":[443]}])");
  const LaneRuleSetRef ref{3, std::string(64, 'a'), std::string(64, 'b'), 2048};
  const LaneRuleSetPlan file{LaneRuleSetFileSource{"/data/lane-rules/x.lrb", ref}, rules, 2048};
  // The path and raw digest come from the file source; the rules appear as the fallback only.
  EXPECT_EQ(laneRuleSetSource(file).toJson(),
            (json{{"name", "lane-dl"},
                  {"source", {{"file", {{"path", "/data/lane-rules/x.lrb"}, {"raw_sha256", std::string(64, 'a')}}}}},
                  {"engine_bytes", 2048},
                  {"fallback", listed}}));
  // Without engine bytes the member is left out, not written as null, and the rules appear both as
  // source and as fallback.
  const LaneRuleSetPlan inlined{rules, rules, std::nullopt};
  EXPECT_EQ(laneRuleSetSource(inlined).toJson(),
            (json{{"name", "lane-dl"}, {"source", {{"inline", {{"rules", listed}}}}}, {"fallback", listed}}));
}

}  // namespace
}  // namespace kq
