/*
 * Checks the import summary at three levels: the strings built from a parse result, the view with
 * its toggle, and the finished dialog in a window. Results are filled in by hand, so no parser
 * runs. Bidirectional order can't be read from a label's text, so one test grabs the drawn label
 * and measures its runs of ink. The last test saves pictures for each theme pass and compares
 * nothing itself.
 */
#include "client/rule_subscriptions/ui/rule_import_dialog.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

// lines(4, "bad ") gives "bad 0" to "bad 3"; distinct texts keep samples tellable apart.
std::vector<std::string> lines(int n, const char* prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(RuleImportSummary, CountsAndGroupsOfTheSetAsideLines) {
  RuleFileImportResult r;
  r.entries = {RuleEntry("a.example", RuleEntryAction::proxy)};
  // The count, 25, differs on purpose from the 22 lines below and the 20 samples kept, so a mix-up
  // of the three numbers would show.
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
  // Each of the four sample lists has an entry, so each gives a group, in a fixed order that the
  // indexes below rely on.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].samples.size(), 20u) << "at most 20 samples";
  const auto local = ruleImportGroupLines(groups[0]);
  EXPECT_EQ(local.front(), "仅本机生效 · 不会同步到云端（25 条）");
  // 25 counted less 20 shown leaves 5; working from the 22 lines supplied would have given 2.
  EXPECT_EQ(local.back(), "· 还有 5 条未展示");
  const auto folded = ruleImportGroupLines(groups[1]);
  // One conflict is listed, but its total is unknown, so the title says "示例" and no remainder
  // follows.
  EXPECT_EQ(folded, (std::vector<std::string>{"云端会合并 · 动作以先出现的那条为准（示例 1 条）", "· x.example"}));
  // One title and four samples make 5.
  EXPECT_EQ(ruleImportGroupLines(groups[3]).size(), 5u) << "a counted group fully shown has no remainder line";

  // An empty result must give neither a counts line nor groups, since the view uses both to decide
  // what to build.
  EXPECT_EQ(ruleImportCountsLine(RuleFileImportResult{}), "");
  EXPECT_TRUE(ruleImportSummaryGroups(RuleFileImportResult{}).empty());
}

TEST(RuleImportSummary, TheDetailsOpenBehindTheToggleAndTheNoteCloses) {
  RuleFileImportResult r;
  r.entries = {RuleEntry("a.example", RuleEntryAction::proxy), RuleEntry("b.example", RuleEntryAction::block)};
  r.localOnlyCount = 1;
  // Looks like markup so that the checks below can tell plain text from rich text.
  r.serverRejectedLines = {"<b>local</b>"};
  RuleImportSummaryView view(r, "note");
  EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("rule_import_summary_headline"))->text(), QStringLiteral("可导入 2 条"));
  auto* details = view.findChild<QWidget*>(QStringLiteral("rule_import_summary_details"));
  ASSERT_NE(details, nullptr);
  // isHidden reflects the explicit hide, so it works although the view hasn't been shown yet.
  EXPECT_TRUE(details->isHidden());
  // Two taps on the toggle show the details and hide them again.
  auto* toggle = view.findChild<QWidget*>(QStringLiteral("rule_import_summary_toggle"));
  ASSERT_NE(toggle, nullptr);
  view.show();
  test::tapWidget(toggle);
  EXPECT_FALSE(details->isHidden());
  test::tapWidget(view.findChild<QWidget*>(QStringLiteral("rule_import_summary_toggle")));
  EXPECT_TRUE(details->isHidden());
  view.setExpanded(true);
  EXPECT_FALSE(details->isHidden());
  auto* shown = view.findChild<QLabel*>(QStringLiteral("rule_import_summary_lines"));
  EXPECT_EQ(shown->textFormat(), Qt::PlainText);
  // The tags must survive literally. U+2068 opens the sample's own isolate, and the two U+2069
  // close it and the outer one around the bullet.
  EXPECT_TRUE(shown->text().contains(QStringLiteral("· \u2068<b>local</b>\u2069\u2069")));
  EXPECT_TRUE(view.findChild<QLabel*>(QStringLiteral("rule_import_summary_note"))
                  ->text()
                  .endsWith(QStringLiteral("这批规则需要重新导入。\nnote")));
}

// The columns of each ink run on the label's `line`th drawn line (rows of ink between blank rows),
// left to right.
std::vector<std::pair<int, int>> inkRuns(QLabel* label, int line) {
  const QImage ink = label->grab().toImage();
  // A grab on a scaled screen has more pixels than the label has logical units, so coordinates are
  // multiplied by this ratio before reading a pixel.
  const qreal ratio = ink.devicePixelRatio();
  // The top left pixel is taken as the background; whatever differs from it counts as ink, so that
  // corner must be free of text.
  const QRgb ground = ink.pixel(0, 0);
  const auto inked = [&](int x, int y) {
    return ink.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio)) != ground;
  };
  int top = 0;
  int bottom = 0;
  for (int found = -1, y = 0; y < label->height() && found < line; ++y) {
    bool row = false;
    for (int x = 0; x < label->width() && !row; ++x) row = inked(x, y);
    if (!row) continue;
    top = y;
    // Moves past the band's last inked row, so the bottom is exclusive. If fewer bands exist than
    // asked for, the last one found is what gets measured.
    while (y < label->height() && [&] {
      for (int x = 0; x < label->width(); ++x)
        if (inked(x, y)) return true;
      return false;
    }())
      ++y;
    bottom = y;
    ++found;
  }
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < label->width(); ++x) {
    bool column = false;
    for (int y = top; y < bottom && !column; ++y) column = inked(x, y);
    if (!column) continue;
    // Neighbouring columns join one run and a blank column starts another: ink at 3, 4, 5 and 9
    // gives {3, 5} and {9, 9}.
    if (!runs.empty() && runs.back().second >= x - 1)
      runs.back().second = x;
    else
      runs.push_back({x, x});
  }
  return runs;
}

// A sample's bullet leads its line on the side the layout reads from, and the sample keeps its own
// order: the "*" closing "WWW *" stays at its right, in both directions and after a turn.
TEST(RuleImportSummary, ASamplesBulletLeadsItsLineAndTheSampleKeepsItsOrder) {
  RuleFileImportResult r;
  r.rejectedLines = {"WWW", "WWW *"};
  QWidget window;
  window.setLayoutDirection(Qt::LeftToRight);
  auto* view = new RuleImportSummaryView(r, "", &window);
  view->setExpanded(true);
  window.resize(400, 400);
  view->resize(400, 400);
  auto* shown = view->findChild<QLabel*>(QStringLiteral("rule_import_summary_lines"));
  ASSERT_NE(shown, nullptr);
  // The return to left-to-right checks that the text is rebuilt on each turn, not just on the
  // first.
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft, Qt::LeftToRight}) {
    window.setLayoutDirection(direction);
    const bool rtl = direction == Qt::RightToLeft;
    SCOPED_TRACE(rtl ? "rtl" : "ltr");
    // A third of the font's height separates a bullet from a letter: at a height of 18, a run of
    // up to 6 is narrow.
    const int narrow = shown->fontMetrics().height() / 3;
    const auto width = [](std::pair<int, int> run) { return run.second - run.first + 1; };
    const auto plainRuns = inkRuns(shown, 1);
    ASSERT_GE(plainRuns.size(), 2u);
    EXPECT_LE(width(rtl ? plainRuns.back() : plainRuns.front()), narrow) << "the bullet leads";
    // The letter furthest from the bullet, which stands on the left in right-to-left and on the
    // right otherwise.
    const int letter = width(rtl ? plainRuns.front() : plainRuns.back());
    EXPECT_GT(letter, narrow) << "a letter ends the line";
    auto starred = inkRuns(shown, 2);
    ASSERT_GE(starred.size(), 3u);
    // Drops the bullet from its own side first; in right-to-left it would be the rightmost run and
    // be mistaken for the "*".
    if (rtl)
      starred.pop_back();
    else
      starred.erase(starred.begin());
    EXPECT_LT(width(starred.back()), letter) << "the sample ends in its \"*\" on its right";
  }
}

// Opened in a window, the question keeps every line inside its width, a sample without blanks
// included, and grows to show the details when they are opened.
TEST(RuleImportSummary, TheQuestionGrowsWithItsDetailsAndKeepsLongLinesInside) {
  RuleFileImportResult r;
  r.entries = {RuleEntry("a.example", RuleEntryAction::proxy)};
  // The first sample is 151 characters without a blank, far more than fits on a line of the
  // dialog, so it has to break inside the word.
  r.rejectedLines = {"x" + std::string(150, 'y'), "???", "<b>bad</b>"};
  // Arabic brings the right-to-left layout, English the other.
  for (const char* language : {"en_US", "ar_EG"}) {
    SCOPED_TRACE(language);
    QWidget window;
    test::setLanguage(&window, language);
    window.resize(500, 800);
    window.show();
    AppDialogBuilder builder = [&r](AppDialog& dialog) -> QWidget* {
      return buildRuleImportDialog(dialog, QStringLiteral("确认导入规则文件"), r, "note",
                                   {{QStringLiteral("cancel"), QStringLiteral("取消"), false, [&dialog] { dialog.reject(); }}},
                                   new QLineEdit(QStringLiteral("Block")));
    };
    // The question is open but not yet awaited, which lets the test work in the dialog; the task
    // is collected at the end of the pass.
    QCoro::Task<std::optional<bool>> asked = showAppDialog<bool>(&window, std::move(builder));
    test::drainEvents();
    auto* dialog = window.findChild<AppDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* scroll = dialog->findChild<QScrollArea*>(QStringLiteral("rule_import_dialog_body"));
    ASSERT_NE(scroll, nullptr);
    // Taken before the tap, as the growth can only be judged against the closed dialog.
    const int closedHeight = dialog->height();
    test::tapWidget(dialog->findChild<QWidget*>(QStringLiteral("rule_import_summary_toggle")));
    test::drainEvents();
    EXPECT_GT(dialog->height(), closedHeight) << "the dialog makes room for the details";
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the window has room for all of it";
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "no line reaches past the dialog";
    for (auto* label : scroll->widget()->findChildren<QLabel*>()) {
      if (!label->isVisible()) continue;
      // Mapped into the viewport's coordinates, so a label sticking out on either side fails, not
      // just one that is too wide.
      const QRect at(label->mapTo(scroll->viewport(), QPoint(0, 0)), label->size());
      EXPECT_TRUE(scroll->viewport()->rect().contains(at)) << label->objectName().toStdString();
    }
    // The action's key became the button's object name, which is how it is found; its callback
    // rejects the dialog, so the answer is none.
    dialog->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    EXPECT_EQ(test::waitFor(std::move(asked)), std::nullopt);
  }
}

// The group import's dialog with its details open, in every look, on both sides of 500 px.
TEST(RuleImportSummary, Screenshots) {
  RuleFileImportResult r;
  for (int i = 0; i < 3; ++i) r.entries.add("h" + std::to_string(i) + ".example", RuleEntryAction::proxy);
  r.localOnlyCount = 23;
  // 23 lines against a cap of 20 put the remainder line, with 3 left, in the picture.
  r.serverRejectedLines = lines(23, "IP-CIDR,10.0.0.");
  r.duplicateLines = 2;
  r.rejectedLines = {"???", "<script>"};
  r.skippedDirectiveSamples = {"USER-AGENT,curl*"};
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    for (const int width : {499, 500}) {
      QWidget window;
      test::setLanguage(&window, look.language);
      window.resize(width, 800);
      // Declared after the window, so it is destroyed before it; the other order would have the
      // window delete a child that lives on the stack.
      AppDialog dialog(&window);
      test::setLanguage(&dialog, look.language);  // a dialog is a window of its own: the direction stops at it
      auto* field = new QLineEdit(QStringLiteral("Block"));
      QWidget* content = buildRuleImportDialog(dialog, QStringLiteral("确认导入规则文件"), r, "确认后先写入本机并应用。",
                                               {{QStringLiteral("cancel"), QStringLiteral("取消"), false, nullptr},
                                                {QStringLiteral("confirm"), QStringLiteral("本地生效并同步"), true, nullptr}},
                                               field);
      // Looked up by object name and then cast, because the view class declares no Q_OBJECT and
      // findChildren couldn't tell its type apart.
      for (QWidget* w : content->findChildren<QWidget*>(QStringLiteral("rule_import_summary")))
        if (auto* view = dynamic_cast<RuleImportSummaryView*>(w)) view->setExpanded(true);
      content->setMaximumWidth(width);
      content->adjustSize();
      test::saveScreenshot(content, QStringLiteral("rule_import_summary_%1_%2").arg(QString::fromLatin1(look.name)).arg(width));
    }
  }
  // The theme set in the loop outlasts it, so the light one is put back for whatever runs next.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
