// The panel's normalisation plan: its invariants, and the mirror de-duplication when there is none.
#include "client/rule_subscriptions/rule_normalization.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Positions 0 and 2 differ in case alone, which makes them the natural fold pair. Each answer
// given to `plan` is judged against these three hosts.
const std::vector<std::string> kHosts{"a.lan", "b.lan", "A.lan"};

std::optional<RuleNormalizationPlan> plan(const char* json) {
  return RuleNormalizationPlan::fromResponse(Json::parse(json), kHosts);
}

TEST(RuleNormalizationPlan, InvariantsDiscardTheWholeAnswer) {
  // The rows break, in order: a fold into a later entry, a fold into a refused one, an accepted
  // count that ignores the fold, an entry refused twice, an entry both refused and folded, a wrong
  // entry count, a fold without indexes, an index equal to the host count, a chain of folds, and a
  // count written as text.
  const char* refused[] = {
      R"({"entry_count": 3, "accepted_count": 2, "fold": [{"into": 2, "indexes": [1]}]})",
      R"({"entry_count": 3, "accepted_count": 1, "reject": [{"indexes": [0]}], "fold": [{"into": 0, "indexes": [2]}]})",
      R"({"entry_count": 3, "accepted_count": 3, "fold": [{"into": 0, "indexes": [2]}]})",
      R"({"entry_count": 3, "accepted_count": 1, "reject": [{"indexes": [1]}, {"indexes": [1]}]})",
      R"({"entry_count": 3, "accepted_count": 1, "reject": [{"indexes": [2]}], "fold": [{"into": 0, "indexes": [2]}]})",
      R"({"entry_count": 2, "accepted_count": 2})",
      R"({"entry_count": 3, "accepted_count": 3, "fold": [{"into": 0, "indexes": []}]})",
      R"({"entry_count": 3, "accepted_count": 2, "reject": [{"indexes": [3]}]})",
      R"({"entry_count": 3, "accepted_count": 1, "fold": [{"into": 0, "indexes": [1]}, {"into": 1, "indexes": [2]}]})",
      R"({"entry_count": "3", "accepted_count": 3})",
  };
  for (const char* json : refused) EXPECT_FALSE(plan(json).has_value()) << json;

  const auto folded = plan(R"({"entry_count": 3, "accepted_count": 2, "fold": [{"into": 0, "indexes": [2]}]})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->dropped, (std::set<std::size_t>{2}));
  // An empty index list is accepted in a refusal, unlike in a fold, and drops nothing, so all 3
  // entries count as accepted.
  EXPECT_TRUE(plan(R"({"entry_count": 3, "accepted_count": 3, "reject": [{"indexes": []}]})").has_value());

  // Two refusals leave 1 of 3 accepted. Neither item has a message, so the text comes from the
  // code, and a code that is not an integer gives the bare text.
  const auto codes = plan(R"({"entry_count": 3, "accepted_count": 1,
                              "reject": [{"indexes": [0], "code": 4201}, {"indexes": [1], "code": "x"}]})");
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(codes->refusals.at(0), "服务端拒收（4201）");
  EXPECT_EQ(codes->refusals.at(1), "服务端拒收");
}

TEST(RuleNormalizationPlan, ApplyingAndFallingBack) {
  const std::vector<RuleEntry> batch{RuleEntry("a.lan", RuleEntryAction::direct), RuleEntry("b.lan", RuleEntryAction::direct),
                                     RuleEntry("A.lan", RuleEntryAction::direct)};
  const auto folded = plan(R"({"entry_count": 3, "accepted_count": 2, "fold": [{"into": 0, "indexes": [2]}]})");
  // The plan's hosts equal the batch's, so position 2 is dropped and "a.lan" and "b.lan" stay in
  // order.
  const auto kept = RuleNormalization::applyPlan(batch, folded);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].host(), "b.lan");

  // Without a plan the mirror keeps the first of two hosts with one panel form.
  EXPECT_EQ(RuleNormalization::mirrorDedupe(batch).size(), 2u);
  // Neither host has a panel form, so each is keyed by its raw text and both are kept.
  const std::vector<RuleEntry> refusedTwice{RuleEntry("#a", RuleEntryAction::direct), RuleEntry("#b", RuleEntryAction::direct)};
  EXPECT_EQ(RuleNormalization::mirrorDedupe(refusedTwice).size(), 2u);

  test::LogCapture log;
  // The counter belongs to the process and may have been raised before this test, so the checks
  // compare with its value here.
  const std::int64_t before = RuleNormalization::fellBackCount();
  const std::vector<RuleEntry> other{RuleEntry("c.lan", RuleEntryAction::proxy)};
  // The plan was made for three hosts and this batch has one, so the misfit is logged and the
  // mirror keeps the single entry.
  EXPECT_EQ(RuleNormalization::applyPlan(other, folded).size(), 1u);
  EXPECT_EQ(RuleNormalization::fellBackCount(), before + 1);
  EXPECT_TRUE(log.count("协商结果与本批条目不对齐（planHosts=3 batch=1）") > 0);
  EXPECT_TRUE(log.count("fellBack=" + std::to_string(before + 1) + ")") > 0);
}

}  // namespace
}  // namespace kq
