/*
 * Checks which form the frame asks its callback for on either side of the 760 pixel limit, and
 * renders both forms for screenshots. The callbacks return plain labels that name their form, so
 * no real tools page is needed. Events are drained after a show or resize so that the window's
 * events have reached the frame before anything is checked.
 */
#include "client/support/ui/tools_page_frame.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(ToolsPageFrameTest, TheContentIsCompactBelowSevenHundredSixtyPixelsOfWindow) {
  // The frame reads the width of this window, not its own, so the window is sized before the frame
  // is constructed and builds for the first time.
  QWidget window;
  window.resize(759, 600);
  std::vector<bool> builds;
  auto* frame = new ToolsPageFrame(
      [&builds](bool compact, const AppLocalizations&, QWidget* parent) -> QWidget* {
        builds.push_back(compact);
        auto* content = new QLabel(compact ? QStringLiteral("compact") : QStringLiteral("wide"), parent);
        content->setObjectName(QStringLiteral("tools_content"));
        return content;
      },
      &window);
  window.show();
  test::drainEvents();
  EXPECT_TRUE(frame->compact());
  EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("tools_content"))->text(), QStringLiteral("compact"));
  EXPECT_TRUE(frame->autoFillBackground());
  EXPECT_EQ(frame->backgroundRole(), QPalette::Window);

  // One pixel is enough: 759 is below the limit and 760 is not, so this resize causes the second
  // build.
  window.resize(760, 600);
  test::drainEvents();
  EXPECT_FALSE(frame->compact());
  window.resize(900, 600);  // still wide: not built again
  test::drainEvents();
  EXPECT_EQ(builds, (std::vector<bool>{true, false}));
  QLabel* shown = nullptr;
  // The replaced label has the same object name and goes through deferred deletion, so a lookup by
  // name could find it. The loop ends with the last visible match.
  for (QLabel* label : frame->findChildren<QLabel*>(QStringLiteral("tools_content")))
    if (!label->text().isEmpty() && label->parent() == frame && label->isVisible()) shown = label;
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), QStringLiteral("wide"));
}

// Either side of the compact width, light, dark and right to left: the window's background over the
// whole page around content that names its form.
TEST(ToolsPageFrameTest, Screenshots) {
  const auto& passes = test::kThemePasses;
  for (const auto& pass : passes) {
    test::applyBuiltInTheme(pass.light);
    for (int width : {759, 760}) {
      QWidget window;
      // The language goes on the window first because the frame chooses its texts when it builds,
      // and a later resize within the same form does not build again.
      test::setLanguage(&window, pass.language);
      auto* column = new QVBoxLayout(&window);
      column->setContentsMargins(0, 0, 0, 0);
      column->addWidget(new ToolsPageFrame(
          [](bool compact, const AppLocalizations& texts, QWidget* parent) -> QWidget* {
            auto* content = new QLabel(QString::fromUtf8(texts.tools().data()) +
                                           (compact ? QStringLiteral(" · compact") : QStringLiteral(" · wide")),
                                       parent);
            content->setAlignment(Qt::AlignCenter);
            return content;
          },
          &window));
      window.resize(width, 600);
      window.show();
      test::drainEvents();
      test::saveScreenshot(&window, QStringLiteral("tools_frame_%1_%2").arg(width).arg(QLatin1String(pass.name)));
    }
  }
  // Tests that follow in the same process would otherwise start in whichever theme the last pass
  // applied.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
