#include "client/support/ui/tools_page_frame.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(ToolsPageFrameTest, TheContentIsCompactBelowSevenHundredSixtyPixelsOfWindow) {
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

  window.resize(760, 600);
  test::drainEvents();
  EXPECT_FALSE(frame->compact());
  window.resize(900, 600);  // still wide: not built again
  test::drainEvents();
  EXPECT_EQ(builds, (std::vector<bool>{true, false}));
  QLabel* shown = nullptr;
  for (QLabel* label : frame->findChildren<QLabel*>(QStringLiteral("tools_content")))
    if (!label->text().isEmpty() && label->parent() == frame && label->isVisible()) shown = label;
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), QStringLiteral("wide"));
}

}  // namespace
}  // namespace kq
