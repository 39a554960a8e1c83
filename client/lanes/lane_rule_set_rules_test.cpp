/*
 * Checks the pure rule set decisions and the two flap guards without a service, a core or files.
 * The decision tests build a record, pass it with a capability or status and compare the whole
 * result, mostly from tables whose rows sit on either side of a limit. The guard tests move a fake
 * clock by hand, so the 60 s hold and the change of UTC day need no real waiting.
 */
#include "client/lanes/lane_rule_set_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/lanes/lane_rule_set_flap.h"
#include "client/lanes/lane_rules_digest.h"
#include "tools/test_support/fake_clock.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The two refs differ in generation, digests and size, so a decision that returns the wrong one
// fails the comparison.
const LaneRuleSetRef kDesired{5, std::string(64, 'a'), std::string(64, 'b'), 100};
const LaneRuleSetRef kKnownGood{4, std::string(64, 'c'), std::string(64, 'd'), 90};
const std::vector<LaneDownloadRule> kRules{{"dl.example", EntryDownloadMatchKind::suffix, {443}}};

// The inline rules are kRules in every record built here, which is why one expected embedded
// digest fits all cases.
LaneRuleSetState stateWith(LaneRulesSource desired, std::optional<LaneRuleSetLastKnownGood> lkg = std::nullopt) {
  LaneRuleSetState state;
  state.desired.source = std::move(desired);
  state.lastKnownGood = std::move(lkg);
  state.inlineRules = kRules;
  return state;
}

TEST(LaneRuleSetRulesTest, TheEffectiveSourceFallsBackToTheDocumentsRulesForAnOlderEngine) {
  const auto state = stateWith(kDesired);
  const LaneRulesSource embedded = LaneRulesEmbedded{laneRulesDigest(kRules)};
  // Engine 2 is below the minimum of 3, an unknown engine passes, and engine 3 meets the minimum
  // exactly.
  EXPECT_EQ(laneEffectiveTarget(state, LaneRuleSetCapability{2, 1, false, {}}, 3), embedded);
  EXPECT_EQ(laneEffectiveTarget(state, std::nullopt, 3), LaneRulesSource(kDesired));
  EXPECT_EQ(laneEffectiveTarget(state, LaneRuleSetCapability{3, 1, false, {}}, 3), LaneRulesSource(kDesired));
  // An embedded source's digest is recomputed from the rules, not read from the record.
  EXPECT_EQ(laneEffectiveTarget(stateWith(LaneRulesEmbedded{std::string(64, 'e')}), std::nullopt, 1), embedded);
}

// Each status is judged against both kinds of source, since the two answers are not opposites: the
// second row matches both and the last one neither.
TEST(LaneRuleSetRulesTest, StatusEvaluationTable) {
  struct Case {
    std::string status;
    bool ruleSet, embedded;
  };
  const std::string raw = kDesired.rawSha256;
  // In order: a build that names the set, inline rules run while the set is still the target, a
  // file without a target, and a file with a foreign target.
  const std::vector<Case> cases{
      {R"({"state":"building","target_sha":")" + raw + "\"}", true, false},
      {R"({"state":"ready","source":"inline","target_sha":")" + raw + "\"}", true, true},
      {R"({"state":"ready","source":"file"})", false, true},
      {R"({"state":"ready","source":"file","target_sha":")" + std::string(64, 'f') + "\"}", false, false},
  };
  const LaneRulesSource embedded = LaneRulesEmbedded{laneRulesDigest(kRules)};
  for (const auto& c : cases) {
    const auto status = RuleSetStatus::parse(c.status);
    ASSERT_TRUE(status);
    EXPECT_EQ(laneStatusTargets(*status, kDesired), c.ruleSet) << c.status;
    EXPECT_EQ(laneStatusTargets(*status, embedded), c.embedded) << c.status;
  }
  // The same source with another sequence gives another key, so attempts of one set can be told
  // apart.
  EXPECT_EQ(laneRuleSetAttemptKey(kDesired, 2), "rule_set:5:" + kDesired.rawSha256 + "#2");
  EXPECT_EQ(laneRuleSetAttemptKey(LaneRulesEmbedded{"d1"}, 0), "embedded:d1#0");
}

TEST(LaneRuleSetRulesTest, FailureCodesTable) {
  struct Case {
    std::string code, kind;
    json members;
  };
  // Covers the codes with a kind of their own and, in the last two rows, the catch-all "rejected",
  // where only a minus sign changes the text.
  const std::vector<Case> cases{
      {"budget", "budget", {{"last_error", "budget"}}},
      {"headroom", "headroom", {{"last_error", "headroom"}}},
      {"fallback_failed", "headroom", {{"last_error", "headroom"}, {"admission", "fallback_rebuild"}, {"detail", "fallback_failed"}}},
      {"no_fallback", "failed", {{"detail", "no_fallback"}}},
      {"sha", "failed", {{"last_error", "sha"}}},
      {"format", "failed", {{"last_error", "format"}}},
      {"rc_-9", "rejected", {{"detail", "rc_neg9"}}},
      {"open_failed", "rejected", {{"detail", "open_failed"}}},
  };
  for (const auto& c : cases) {
    const auto anomaly = laneRuleSetFailureAnomaly(c.code);
    EXPECT_EQ(anomaly.kind, c.kind) << c.code;
    EXPECT_EQ(anomaly.members, c.members) << c.code;
  }
}

TEST(LaneRuleSetRulesTest, ConnectPlanTable) {
  // Ten days after zero, so subtracting a day's age still leaves positive times.
  const std::int64_t now = 10 * kLaneKnownGoodMaxAgeMs;
  // One millisecond younger than the limit and therefore still usable; the next record is exactly
  // at the limit and is not.
  const LaneRuleSetLastKnownGood fresh{kKnownGood, now - kLaneKnownGoodMaxAgeMs + 1};
  const LaneRuleSetLastKnownGood old{kKnownGood, now - kLaneKnownGoodMaxAgeMs};
  const LaneRuleSetCapability engine1{1, 1, false, {}};
  struct Case {
    std::string name;
    std::optional<LaneRuleSetState> state;
    LaneRuleSetPlanInputs inputs;
    LaneRuleSetPlanChoice choice;
    std::optional<LaneRuleSetRef> ref;
    bool fetch, engineUnsupported;
  };
  using C = LaneRuleSetPlanChoice;
  // The inputs list the engine, both minimums, whether the desired and the known good file are
  // confirmed, and the time. The "engine_min too high" row has both files confirmed and still
  // expects the inline rules without a fetch, because the engine check comes first.
  const std::vector<Case> cases{
      {"no record", std::nullopt, {engine1, 1, 1, true, true, now}, C::inlineRules, std::nullopt, false, false},
      {"embedded", stateWith(LaneRulesEmbedded{"x"}, fresh), {engine1, 1, 1, true, true, now}, C::inlineRules, std::nullopt,
       false, false},
      {"file", stateWith(kDesired, fresh), {engine1, 1, 1, true, true, now}, C::desiredFile, kDesired, false, false},
      {"known good", stateWith(kDesired, fresh), {engine1, 1, 1, false, true, now}, C::lastKnownGoodFile, kKnownGood, true,
       false},
      {"known good a day old", stateWith(kDesired, old), {engine1, 1, 1, false, true, now}, C::inlineRules, std::nullopt, true,
       false},
      {"known good missing too", stateWith(kDesired, fresh), {engine1, 1, 1, false, false, now}, C::inlineRules, std::nullopt,
       true, false},
      {"known good needs a newer engine", stateWith(kDesired, fresh), {engine1, 1, 2, false, true, now}, C::inlineRules,
       std::nullopt, true, false},
      {"engine_min too high", stateWith(kDesired, fresh), {engine1, 2, 1, true, true, now}, C::inlineRules, std::nullopt, false,
       true},
      {"engine unknown", stateWith(kDesired, fresh), {std::nullopt, 2, 1, true, true, now}, C::desiredFile, kDesired, false,
       false},
  };
  // The case name is printed with each failed comparison, as the loop gives all rows the same
  // line.
  for (const auto& c : cases) {
    const auto decision = chooseLaneRuleSetPlan(c.state, c.inputs);
    EXPECT_EQ(decision.choice, c.choice) << c.name;
    EXPECT_EQ(decision.ref, c.ref) << c.name;
    EXPECT_EQ(decision.fetchDesired, c.fetch) << c.name;
    EXPECT_EQ(decision.engineUnsupported, c.engineUnsupported) << c.name;
  }
}

TEST(LaneRuleSetRulesTest, ReentriesCountForTenMinutes) {
  // The window starts at 1000001 - 600000 = 400001, and a time equal to that start is already out;
  // 400002 is the first that counts.
  EXPECT_EQ(recentReentries({1000, 400001, 400002, 1000000}, 1000001), (std::vector<std::int64_t>{400002, 1000000}));
}

TEST(LaneRuleSetFlapTest, AHoldReadmitsAfterSixtySecondsFromItsFirstStartWithTheLatestDescriptor) {
  test::FakeClock clock;
  std::vector<std::int64_t> readmitted;
  LaneRuleSetFlapHold hold(clock, [&](const LaneRuleSetDescriptor& d) { readmitted.push_back(d.generation); });
  LaneRuleSetDescriptor first;
  first.generation = 7;
  LaneRuleSetDescriptor second;
  second.generation = 8;
  hold.hold(first);
  clock.advance(30s);
  // Comes 30 s into the wait: it swaps generation 7 for 8 but must not restart the 60 s.
  hold.hold(second);
  clock.advance(29s);
  EXPECT_TRUE(readmitted.empty());
  // 30 + 29 + 1 = 60 s after the first hold; a restarted timer would have 30 s to go.
  clock.advance(1s);
  EXPECT_EQ(readmitted, std::vector<std::int64_t>{8});
  EXPECT_FALSE(hold.held());
  hold.hold(first);
  // Clears the parked set and its timer together, so the 120 s that follow add no second
  // readmission.
  hold.cancel();
  clock.advance(120s);
  EXPECT_EQ(readmitted, std::vector<std::int64_t>{8});
}

TEST(LaneRuleSetFlapTest, GenerationConflictsAreCappedPerUtcDay) {
  test::FakeClock clock;
  // One minute before midnight UTC, so the jump below crosses the date although far less than 24
  // hours pass.
  clock.setNow(std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 23h + 59min);
  LaneGenConflictCap cap(clock);
  std::vector<bool> admitted;
  for (int i = 0; i < 4; ++i) admitted.push_back(cap.admit());
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, false}));
  clock.setNow(std::chrono::sys_days{std::chrono::year{2026} / 12 / 20});
  EXPECT_TRUE(cap.admit());
}

}  // namespace
}  // namespace kq
