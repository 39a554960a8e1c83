/*
 * Drives prepareHotReloadCandidate through a scheduler whose state is plain fields, so a test sets
 * the plan, status, due flag and clock directly and then reads back what was armed or cleared. The
 * back-off test is one sequence on a single scheduler: each step starts from the flag, clock and
 * last attempt the earlier steps left, so its steps can't be reordered. The second test checks the
 * regex count on its own.
 */
#include "client/routing/lane_rules_candidate.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using namespace std::chrono_literals;

// The scheduler state the candidate step reads and writes, with the back-off of the lanes service
// (10 s doubled per attempt, at most 60 s).
class SchedulerState : public LaneRulesReapplyScheduler {
 public:
  std::optional<LaneSplitPlan> plan;
  std::optional<LaneRulesStatus> status;
  bool dueFlag = false;
  // Moves only when a test adds to it, so the back-off steps need no real waiting.
  std::chrono::steady_clock::time_point clock{};
  std::optional<std::chrono::steady_clock::time_point> lastAttempt;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> armed;

  std::optional<LaneSplitPlan> currentPlan() const override { return plan; }
  std::optional<LaneRulesStatus> pendingLaneRules(const std::optional<LaneSplitPlan>& p) const override {
    if (!p || p->laneRuleSetInstalled || !status || !status->ready) return std::nullopt;
    if (status->downloadRules == p->downloadRules) return std::nullopt;
    return status;
  }
  bool due() const override { return dueFlag; }
  void setDue(bool d) override { dueFlag = d; }
  std::chrono::steady_clock::time_point now() const override { return clock; }
  std::chrono::milliseconds remainingBackoff(std::chrono::steady_clock::time_point t) const override {
    if (!lastAttempt) return 0ms;
    // Clamped at zero once the back-off is over: after an attempt at 0 ms with a 10000 ms
    // back-off, 6000 ms remain at 4000 ms, and 0 rather than -2000 at 12000 ms.
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(*lastAttempt + currentBackoff() - t));
  }
  // attempts stays 0 in these tests, so this gives 10000 ms; the cap would take hold from 3 on,
  // where 80000 becomes 60000.
  std::chrono::milliseconds currentBackoff() const override { return std::min(60000ms, 10000ms * (1 << attempts)); }
  void recordAttempt(std::chrono::steady_clock::time_point t) override { lastAttempt = t; }
  void armRetryTimer(std::chrono::milliseconds d) override { armed.push_back(d); }
  std::uint64_t generation() const override { return 7; }
};

ServerNode laneNode() { return ServerNode("s.lan", "n", 443, "vmess", nlohmann::ordered_json::object(), "id"); }

TEST(LaneRulesCandidateTest, PublishedRulesBecomeACandidateWithBackoff) {
  SchedulerState s;
  s.plan = LaneSplitPlan(laneNode(), {{"old.lan", EntryDownloadMatchKind::exact, {443}}}, true);
  s.status = LaneRulesStatus{"d2",
                             {{"^a$", EntryDownloadMatchKind::regex, {443}},
                              {"^a$", EntryDownloadMatchKind::regex, {80}},
                              {"^b$", EntryDownloadMatchKind::regex, {443}},
                              {"c.lan", EntryDownloadMatchKind::suffix, {443}}},
                             true};
  auto candidate = prepareHotReloadCandidate(s, true);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->digest, "d2");
  EXPECT_EQ(candidate->generation, 7u);
  // Two, not three: "^a$" appears twice with different ports but counts once, and the suffix rule
  // is not a regex.
  EXPECT_EQ(candidate->plan.downloadRegexCount, 2);
  EXPECT_FALSE(candidate->plan.laneRuleSetInstalled);
  EXPECT_EQ(candidate->previousPlan.downloadRules, s.plan->downloadRules);
  EXPECT_EQ(s.armed, (std::vector<std::chrono::milliseconds>{10000ms}));

  // Within the back-off: the timer is armed for the rest and no candidate is made.
  s.clock += 4000ms;
  EXPECT_FALSE(prepareHotReloadCandidate(s, true).has_value());
  EXPECT_EQ(s.armed.back(), 6000ms);
  // Once the timer fired (due), a candidate comes at once.
  s.dueFlag = true;
  // Only 4000 of the 10000 ms have passed, so it is the due flag that lets this call through, and
  // the call clears it.
  EXPECT_TRUE(prepareHotReloadCandidate(s, false).has_value());
  EXPECT_FALSE(s.dueFlag);
  EXPECT_EQ(prepareHotReloadCandidate(s, false).has_value(), false);  // back-off again

  // Rules equal to the running ones, or installed as a rule set: nothing pending, due cleared.
  s.dueFlag = true;
  s.status->downloadRules = s.plan->downloadRules;
  EXPECT_FALSE(prepareHotReloadCandidate(s, true).has_value());
  EXPECT_FALSE(s.dueFlag);
  // Empty rules differ from the plan's one rule, so in pendingLaneRules only the installed flag
  // can hold this status back.
  s.status->downloadRules = {};
  s.plan = LaneSplitPlan::withLaneRuleSet(*s.plan);
  EXPECT_FALSE(prepareHotReloadCandidate(s, true).has_value());
}

TEST(LaneRulesCandidateTest, DistinctRegexCount) {
  const std::vector<LaneDownloadRule> rules = {{"^a$", EntryDownloadMatchKind::regex, {}},
                                               {"^a$", EntryDownloadMatchKind::regex, {443}},
                                               {"^b$", EntryDownloadMatchKind::regex, {}},
                                               {"^c$", EntryDownloadMatchKind::exact, {}}};
  // Ports play no part and the exact rule is skipped, which leaves "^a$" and "^b$".
  EXPECT_EQ(countDistinctRegexRules(rules, true), 2);
  EXPECT_EQ(countDistinctRegexRules(rules, false), 0);
}

}  // namespace
}  // namespace kq
