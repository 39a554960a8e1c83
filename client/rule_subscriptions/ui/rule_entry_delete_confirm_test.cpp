/*
 * Drives the delete question through real widgets. Each pass shows a window, starts the coroutine,
 * finds the dialog opened under that window, acts on it and then waits for the task's result. The
 * dialog has to be answered before the wait, because the task finishes only once there is an
 * answer. One test checks wording and results, the other saves a picture for each theme pass and
 * width.
 */
#include "client/rule_subscriptions/ui/rule_entry_delete_confirm.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/rule_subscriptions/rule_entry.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Events are drained first so that a dialog still on its way is there to be found. The newest
// child comes last in the list; null means none opened, which the callers assert on.
AppDialog* openDialog(QWidget& window) {
  test::drainEvents();
  const auto dialogs = window.findChildren<AppDialog*>();
  return dialogs.isEmpty() ? nullptr : dialogs.back();
}

// A missing label gives an empty text, which still fails the comparisons because every expected
// title and message is non-empty.
QString textOf(AppDialog& dialog, const char* key) {
  auto* label = dialog.findChild<QLabel*>(QString::fromUtf8(key));
  return label ? label->text() : QString();
}

TEST(ConfirmRuleEntryDelete, AsksInTheDisplayLanguageAndKeepsTheEntryUnlessConfirmed) {
  // Beyond the two languages, the cases pin that zh_TW gets the same text as zh_CN, that markup in
  // a host shows literally, and that an empty host leaves empty quotes.
  const struct {
    const char* locale;
    const char* host;
    const char* press;  // none: Escape
    bool answer;
    const char* title;
    const char* message;
  } cases[] = {
      {"en_US", "ads.example", "confirm_dialog_confirm", true, "Delete rule",
       "Delete “ads.example”? This change will be synced to the cloud."},
      {"zh_CN", "ads.example", "confirm_dialog_cancel", false, "删除规则", "确定删除“ads.example”吗？此更改会同步到云端。"},
      {"zh_TW", "<b>x</b>", nullptr, false, "删除规则", "确定删除“<b>x</b>”吗？此更改会同步到云端。"},
      {"en_GB", "", "confirm_dialog_confirm", true, "Delete rule", "Delete “”? This change will be synced to the cloud."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    QWidget window;
    // Set before the question is asked, since the coroutine picks its language from this window
    // when it builds the texts.
    window.setLocale(QLocale(QString::fromUtf8(c.locale)));
    window.resize(800, 600);
    window.show();
    const RuleEntry entry(c.host, RuleEntryAction::block);
    QCoro::Task<bool> asked = confirmRuleEntryDelete(entry, &window);
    AppDialog* dialog = openDialog(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textOf(*dialog, "confirm_dialog_title"), QString::fromUtf8(c.title));
    EXPECT_EQ(textOf(*dialog, "confirm_dialog_message"), QString::fromUtf8(c.message));
    auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("confirm_dialog_confirm"));
    EXPECT_TRUE(confirm->property("destructive").toBool());
    if (c.press) {
      dialog->findChild<QPushButton*>(QString::fromUtf8(c.press))->click();
    } else {
      dialog->reject();
    }
    EXPECT_EQ(test::waitFor(std::move(asked)), c.answer);
  }
}

// The question in every look, on both sides of 500 px.
TEST(ConfirmRuleEntryDelete, Screenshots) {
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    for (const int width : {499, 500}) {
      QWidget window;
      test::setLanguage(&window, look.language);
      window.resize(width, 600);
      window.show();
      const RuleEntry entry("domain:ads.example", RuleEntryAction::block);
      QCoro::Task<bool> asked = confirmRuleEntryDelete(entry, &window);
      AppDialog* dialog = openDialog(window);
      ASSERT_NE(dialog, nullptr);
      test::saveScreenshot(dialog, QStringLiteral("rule_entry_delete_%1_%2").arg(QString::fromLatin1(look.name)).arg(width));
      // Closing the dialog lets the task end while the window and the entry it refers to still
      // exist.
      dialog->reject();
      EXPECT_FALSE(test::waitFor(std::move(asked)));
    }
  }
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
