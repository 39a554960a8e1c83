#include "client/rule_subscriptions/ui/rule_import_dialog.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>

namespace kq {
namespace {

std::vector<std::string> lines(int n, const char* prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(RuleImportSummary, CountsAndGroupsOfTheSetAsideLines) {
  RuleFileImportResult r;
  r.entries = {RuleEntry("a.example", RuleEntryAction::proxy)};
  r.localOnlyCount = 25;
  r.serverRejectedLines = lines(22, "local ");
  r.duplicateLines = 2;
  r.skippedLines = 3;
  r.rejectedLines = lines(4, "bad ");
  r.serverFoldedCount = 1;
  r.serverFoldedConflicts = {"x.example"};
  r.skippedDirectiveSamples = {"USER-AGENT,x"};
  EXPECT_EQ(ruleImportCountsLine(r), "仅本机生效 25 · 重复 2 · 跳过注释/指令 3 · 无法识别 4 · 云端合并 1");
  const auto groups = ruleImportSummaryGroups(r);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].samples.size(), 20u) << "at most 20 samples";
  const auto local = ruleImportGroupLines(groups[0]);
  EXPECT_EQ(local.front(), "仅本机生效 · 不会同步到云端（25 条）");
  EXPECT_EQ(local.back(), "· 还有 5 条未展示");
  const auto folded = ruleImportGroupLines(groups[1]);
  EXPECT_EQ(folded, (std::vector<std::string>{"云端会合并 · 动作以先出现的那条为准（示例 1 条）", "· x.example"}));
  EXPECT_EQ(ruleImportGroupLines(groups[3]).size(), 5u) << "a counted group fully shown has no remainder line";

  EXPECT_EQ(ruleImportCountsLine(RuleFileImportResult{}), "");
  EXPECT_TRUE(ruleImportSummaryGroups(RuleFileImportResult{}).empty());
}

TEST(RuleImportSummary, TheDetailsOpenBehindTheToggleAndTheNoteCloses) {
  RuleFileImportResult r;
  r.entries = {RuleEntry("a.example", RuleEntryAction::proxy), RuleEntry("b.example", RuleEntryAction::block)};
  r.localOnlyCount = 1;
  r.serverRejectedLines = {"<b>local</b>"};
  RuleImportSummaryView view(r, "note");
  EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("rule_import_summary_headline"))->text(), QStringLiteral("可导入 2 条"));
  auto* details = view.findChild<QWidget*>(QStringLiteral("rule_import_summary_details"));
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(details->isHidden());
  view.setExpanded(true);
  EXPECT_FALSE(details->isHidden());
  auto* shown = view.findChild<QLabel*>(QStringLiteral("rule_import_summary_lines"));
  EXPECT_EQ(shown->textFormat(), Qt::PlainText);
  EXPECT_TRUE(shown->text().contains(QStringLiteral("· <b>local</b>")));
  EXPECT_TRUE(view.findChild<QLabel*>(QStringLiteral("rule_import_summary_note"))
                  ->text()
                  .endsWith(QStringLiteral("这批规则需要重新导入。\nnote")));
}

}  // namespace
}  // namespace kq
