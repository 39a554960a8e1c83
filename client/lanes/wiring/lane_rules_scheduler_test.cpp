// The lane-rules reapply scheduler over the scripted core's routing reload and a real entry pool
// whose snapshot publishes the lane download rules, on one fake clock.
#include "client/lanes/wiring/lane_rules_scheduler.h"

#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/lanes/testing/recording_entry_lanes.h"
#include "client/routing/routing_wiring.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Pool = test::EntryPoolFixture;

// The scripted core announces hot reload and regex support, so the scheduler's candidate can go
// through the hot reload path.
constexpr const char* kReloadCaps =
    R"({"routing":{"schema_version":1,"ip_if_non_match_supported":true,"regex_supported":true,)"
    R"("hot_reload_supported":true}})";

// Suffix match and port 443 mirror the rule in the pool's JSON below, so rules({"dl.example"})
// compares equal to what the pool publishes.
std::vector<LaneDownloadRule> rules(const std::vector<std::string>& domains) {
  std::vector<LaneDownloadRule> out;
  for (const auto& domain : domains) out.push_back(LaneDownloadRule{domain, EntryDownloadMatchKind::suffix, {443}});
  return out;
}

// The scheduler holds references to the pool and the reasons, so it is declared after both and
// destroyed before them.
class LaneRulesSchedulerTest : public test::MirdCoreFixture {
 protected:
  void SetUp() override { wireRouting(); }
  void TearDown() override {
    script<void (*)()>("fake_reload_release")();
    MirdCoreFixture::TearDown();
  }

  // A running lane split session whose plan carries `inForce`; the pool publishes dl.example.
  MirdCore& start(const std::vector<std::string>& inForce) {
    MirdCore& mird = make();
    script<void (*)()>("fake_reload_reset")();
    script<void (*)(const char*)>("fake_script_capabilities")(kReloadCaps);
    EntryPoolParts parts = side.parts();
    // Pool and core share the fixture's clock, so one advance() moves every wait in the test.
    parts.clock = &clock;
    parts.lanes = &reasons;
    pool = std::make_unique<EntryPool>(parts);
    // The two members are the addresses that the lanes extension labels below: the first is the
    // dedicated lane "d", the second the public lane "p".
    Json answer = Pool::poolAnswer("v1", {Pool::member("203.0.113.1", 20), Pool::member("203.0.113.10", 10)});
    answer["ext"] = {{"lanes", Json::parse(R"({"v": 1, "unlabelled": "d",
        "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
        "download_rules": [{"domain": "dl.example", "match_kind": "suffix", "ports": [443]}],
        "members": {"p1": [{"a": "203.0.113.1", "p": 443, "l": "d"}, {"a": "203.0.113.10", "p": 443, "l": "p"}]}})")}};
    side.panel.answer = [answer](const std::string&, const Json&) { return answer; };
    test::waitFor(pool->refresh("timer"));
    scheduler = std::make_unique<LaneRulesScheduler>(mird, *pool, reasons);
    scheduler->install();
    // Session and plan are set by hand after install(), because currentPlan() needs both the
    // running flag and a plan before any rules can be due.
    mird.session.isRunning = true;
    mird.session.activeNode = node;
    mird.lanes.laneState.plan = LaneSplitPlan(node, rules(inForce), true);
    mird.lanes.laneState.poolKey = "p1";
    return mird;
  }
  int reloadCalls() { return script<int (*)()>("fake_reload_calls")(); }
  void scriptReload(int code) { script<void (*)(int, int)>("fake_reload_script")(code, 0); }
  // A failed ASSERT in this helper returns only from the helper; the calling test goes on and
  // fails through the recorded failure.
  void settle(MirdCore& mird) {
    ASSERT_TRUE(test::waitUntil([&] { return !mird.routingReload.routingReloadRunning; }));
  }

  const ServerNode node{"203.0.113.10", "n", 443, "vless", Json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}},
                        std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f")};
  test::EntryPoolFixture side;
  test::RecordingEntryLanes reasons;
  std::unique_ptr<EntryPool> pool;
  std::unique_ptr<LaneRulesScheduler> scheduler;
};

// The pool's digest differs from that of old.example, so one tick leads to one reload and the plan
// takes the new rules. After that the digests match, and the call count must stay at 1.
TEST_F(LaneRulesSchedulerTest, NewLaneRulesAreHotReloadedAndRulesInForceNeverReload) {
  MirdCore& mird = start({"old.example"});
  scheduler->tick();
  settle(mird);
  ASSERT_EQ(reloadCalls(), 1);
  EXPECT_EQ(mird.lanes.laneState.plan->downloadRules, rules({"dl.example"}));
  EXPECT_TRUE(mird.session.isRunning) << "no reconnect";
  // The rules in force are the published ones now: the timer and further ticks change nothing.
  clock.advance(2min);
  scheduler->tick();
  settle(mird);
  EXPECT_EQ(reloadCalls(), 1);
}

// Covers the two brakes in turn: a refusal remembered by digest and generation, then the growing
// wait after deferrals.
TEST_F(LaneRulesSchedulerTest, ARefusedCandidateWaitsForANewGenerationAndDeferralsBackOff) {
  MirdCore& mird = start({"old.example"});
  // The scripted return code 3 comes back as "rc_3" in the recorded summary.
  scriptReload(3);
  scheduler->tick();
  settle(mird);
  const int refused = reloadCalls();
  // The count is not fixed at one, because noteFailure() may ask for another pass when the
  // candidate's generation is not the applied one. The later check therefore compares with this
  // number.
  ASSERT_GE(refused, 1);
  const auto records = reasons.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().first, "lane_rules_reload_failed");
  const Json& summary = records.front().second;
  EXPECT_EQ(summary["reason"], "core_rejected");
  EXPECT_EQ(summary["code"], "rc_3");
  // The summary describes the refused candidate: one published rule, and the digest cut to its
  // first eight characters.
  EXPECT_EQ(summary["rules"], 1);
  EXPECT_EQ(summary["digest"].get<std::string>().size(), 8u);
  EXPECT_EQ(mird.lanes.laneState.plan->downloadRules, rules({"old.example"})) << "the live table stays";
  // The same candidate is not tried again on the same generation, whatever the timer does.
  clock.advance(2min);
  // The wait has run out by now, so only the remembered refusal keeps this tick from reloading.
  scheduler->tick();
  settle(mird);
  EXPECT_EQ(reloadCalls(), refused);
  // A forced reload moves the generation on: the candidate is due again.
  scriptReload(0);
  // The hook only raises the number and starts nothing itself; the tick after it asks for the
  // reload.
  mird.hooks().advanceLaneRulesGeneration();
  scheduler->tick();
  settle(mird);
  EXPECT_EQ(mird.lanes.laneState.plan->downloadRules, rules({"dl.example"}));

  // Back-off of the deferrals: 10 s, doubling up to 60 s.
  const struct {
    // Three attempts would give 80 s and five 320 s, so both rows check the 60 s cap.
    int attempts;
    std::chrono::milliseconds wait;
  } steps[] = {{0, 10s}, {1, 20s}, {2, 40s}, {3, 60s}, {5, 60s}};
  for (const auto& step : steps) {
    scheduler->reset();
    // Each deferral adds one attempt. reset() has cleared the last attempt time, so defer() arms
    // no timer and the loop only moves the count.
    for (int i = 0; i < step.attempts; ++i) mird.hooks().recordLaneReloadOutcome("fenced");
    EXPECT_EQ(scheduler->currentBackoff(), step.wait) << step.attempts;
  }
}

}  // namespace
}  // namespace kq
