/*
 * Tests the dialog buttons, the progress body, the scrolling shell and the hover behaviour of the
 * bordered cards. Most checks read properties of widgets that are never shown; the button height
 * test shows a real window under the app's style, because the heights depend on it. Child widgets
 * are found by object name, so those names are part of what is tested.
 */
#include "client/ui_kit/controls/dialog_views.h"

#include <gtest/gtest.h>

#include <QtGui/QScreen>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>

#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/hover_card.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(DialogViews, ButtonsCarryTheirKindAndAnswerWithTheirLabel) {
  int taps = 0;
  AppDialogButton confirm(QStringLiteral("删除"), [&] { ++taps; }, true, true);
  // Has no action, so its click below must pass without effect and leave the count at 1.
  AppDialogButton cancel(QStringLiteral("取消"), nullptr, false);
  EXPECT_EQ(confirm.accessibleName(), QStringLiteral("删除"));
  EXPECT_TRUE(confirm.primary());
  EXPECT_TRUE(confirm.destructive());
  EXPECT_FALSE(cancel.primary());
  confirm.click();
  cancel.click();
  EXPECT_EQ(taps, 1);
}

// Under the app's style sheet, which gives every push button its own padding and height, the
// dialog's buttons keep their 44 px tap height.
TEST(DialogViews, ButtonsKeepTheirTapHeightUnderTheAppStyle) {
  test::applyBuiltInTheme(true);
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* primary = new AppDialogButton(QStringLiteral("本地生效并同步"), nullptr, true, false, &window);
  auto* secondary = new AppDialogButton(QStringLiteral("取消"), nullptr, false, false, &window);
  row->addWidget(secondary);
  row->addWidget(primary);
  // Showing the window polishes the buttons, which is when the app's style sheet and their own are
  // combined. Measured earlier, the heights would not tell which rule wins.
  window.show();
  test::drainEvents();
  for (AppDialogButton* button : {primary, secondary}) {
    EXPECT_GE(button->height(), 44) << button->text().toStdString();
    EXPECT_GE(button->minimumSizeHint().height(), 44) << button->text().toStdString();
  }
}

TEST(DialogViews, TheProgressBodyStandsOnTheDialogSurfaceWithoutButtons) {
  AppDialog dialog(nullptr);
  // The markup in the title must stay literal, hence the check for the plain text format.
  QWidget* body = buildProgressDialogContent(dialog, QStringLiteral("<b>正在导入</b>"));
  EXPECT_EQ(body->objectName(), QStringLiteral("app_dialog_surface"));
  auto* title = body->findChild<QLabel*>(QStringLiteral("progress_dialog_title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  // The search covers all descendants, so a button nested anywhere in the body would fail it.
  EXPECT_TRUE(body->findChildren<QPushButton*>().isEmpty());
}

TEST(DialogViews, AContentTallerThanTheScreenScrollsInsideTheShell) {
  AppDialog dialog(nullptr);
  auto* tall = new QWidget;
  // Far taller than the height limit on usual screens, so the shell can't simply grow to fit it.
  tall->setMinimumHeight(5000);
  QWidget* shell = buildScrollableDialogShell(dialog, tall);
  const int screenHeight = dialog.screen()->availableGeometry().height();
  // Uses the same rounding as the shell: 84 % of 1080 is 907.2, and both sides cut it to 907.
  EXPECT_LE(shell->maximumHeight(), static_cast<int>(screenHeight * 0.84));
  EXPECT_EQ(shell->maximumWidth(), 520);
  EXPECT_NE(shell->findChild<QScrollArea*>(QStringLiteral("scrollable_dialog_body")), nullptr);
}

// The first two cases differ only in the action, so they show that the action decides whether the
// card rises. The last two cover the builders that take no action at all.
TEST(DialogViews, OnlyATappablePanelWithAnActionRises) {
  const struct {
    std::function<HoverCard*()> make;
    bool hover;
  } cases[] = {
      {[] { return tappablePanel(new QLabel(QStringLiteral("a")), {12, 12, 12, 12}, 12, [] {}); }, true},
      {[] { return tappablePanel(new QLabel(QStringLiteral("a")), {12, 12, 12, 12}, 12, nullptr); }, false},
      {[] { return borderedPanel(new QLabel(QStringLiteral("a")), {12, 12, 12, 12}, 12); }, false},
      {[] { return roundedTile(new QLabel(QStringLiteral("a")), {12, 12, 12, 12}); }, false},
  };
  for (const auto& c : cases) {
    // The card is made without a parent, so the test owns it and deletes it at the end of each
    // round.
    std::unique_ptr<HoverCard> card(c.make());
    EXPECT_EQ(card->hoverEnabled(), c.hover);
    // The content hangs below the card, so it is shown with it and goes with it.
    EXPECT_NE(card->findChild<QLabel*>(), nullptr);
  }
}

}  // namespace
}  // namespace kq
