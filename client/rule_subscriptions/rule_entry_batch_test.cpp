// What a locally applied batch hands on to the panel.
#include "client/rule_subscriptions/rule_entry_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kq {
namespace {

using testing::ElementsAre;

TEST(RuleEntryBatch, AppliedUploadableAndRemovals) {
  RuleMutationReport report;
  report.unsupportedHosts.insert("u");
  report.skippedDirectives.insert("s");
  report.serverRejectedHosts.set("r", "bad");
  report.localOnlyHosts.set("l.lan", "too long");
  // Each of the first three hosts is named in one set that keeps it from counting as applied, so
  // three of six remain. l.lan is among them, because being refused by the panel alone does not
  // undo the local change.
  const std::vector<RuleEntry> batch{RuleEntry("u", RuleEntryAction::direct), RuleEntry("s", RuleEntryAction::direct),
                                     RuleEntry("r", RuleEntryAction::direct), RuleEntry("l.lan", RuleEntryAction::proxy),
                                     RuleEntry("a.lan", RuleEntryAction::proxy), RuleEntry("A.lan", RuleEntryAction::proxy)};
  const auto applied = appliedEntries(report, batch);
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].host(), "l.lan");
  const auto uploadable = uploadableEntries(report, batch);
  // Of the three applied entries l.lan is held back as local-only, and a.lan and A.lan share one
  // key, so one entry is left in its first spelling.
  ASSERT_EQ(uploadable.size(), 1u);
  EXPECT_EQ(uploadable[0].host(), "a.lan");
  EXPECT_TRUE(uploadableEntries(report, {batch[0], batch[1], batch[2]}).empty());

  EXPECT_THAT(panelAcceptedRemovals({"#a.lan", "b.lan", ";c"}), ElementsAre("b.lan"));
  EXPECT_THAT(rejectionTexts(report), ElementsAre("r（bad）"));
}

TEST(RuleEntryBatch, OperationIdsAreUniqueNames) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::string a = ruleMutationOperationId("ap", "s", {}, {"x"}, {}, t);
  // The ids differ after a step of one microsecond, while the repeated call below with equal
  // arguments must give the same id, so nothing random may enter it.
  const std::string b = ruleMutationOperationId("ap", "s", {}, {"x"}, {}, t + std::chrono::microseconds(1));
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ruleMutationOperationId("ap", "s", {}, {"x"}, {}, t));
}

}  // namespace
}  // namespace kq
