#include "client/shell/ui/desktop/desktop_title_bar.h"

#include <gtest/gtest.h>

#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "client/shell/ui/desktop/qt_window_manager.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

class CountingWindowManager : public QtWindowManager {
 public:
  using QtWindowManager::QtWindowManager;
  void startDragging() override { ++drags; }
  int drags = 0;
};

class TitleBarTest : public ::testing::Test {
 protected:
  TitleBarTest() {
    host_.setWindowFlag(Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(&host_);
    layout->setContentsMargins(0, 0, 0, 0);
    bar_ = new DesktopTitleBar(manager_, [this] { ++hides_; }, &host_);
    layout->addWidget(bar_);
    layout->addStretch(1);
    host_.resize(900, 640);
    host_.show();
    test::drainEvents();
  }

  void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons buttons = Qt::LeftButton) {
    QMouseEvent event(type, at, bar_->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(bar_, &event);
  }
  QAbstractButton* button(const char* name) { return host_.findChild<QAbstractButton*>(QString::fromLatin1(name)); }

  QWidget host_;
  CountingWindowManager manager_{&host_};
  DesktopTitleBar* bar_ = nullptr;
  int hides_ = 0;
};

TEST_F(TitleBarTest, DoubleClickMaximisesAndRestores) {
  EXPECT_EQ(bar_->height(), DesktopTitleBar::kHeight);
  mouse(QEvent::MouseButtonDblClick, {40, 10});
  EXPECT_TRUE(host_.isMaximized());
  mouse(QEvent::MouseButtonDblClick, {40, 10});
  EXPECT_FALSE(host_.isMaximized());
}

TEST_F(TitleBarTest, DraggingMovesTheWindowUnlessItIsFullScreen) {
  const int far = QApplication::startDragDistance() + 2;
  mouse(QEvent::MouseButtonPress, {40, 10});
  mouse(QEvent::MouseMove, {40 + far / 2 - 1, 10});
  EXPECT_EQ(manager_.drags, 0) << "not yet past the drag distance";
  mouse(QEvent::MouseMove, {40 + far, 10});
  mouse(QEvent::MouseButtonRelease, {40 + far, 10}, Qt::NoButton);
  EXPECT_EQ(manager_.drags, 1);

  host_.showFullScreen();
  mouse(QEvent::MouseButtonPress, {40, 10});
  mouse(QEvent::MouseMove, {40 + far, 10});
  EXPECT_EQ(manager_.drags, 1);
}

TEST_F(TitleBarTest, CaptionButtonsMinimiseToggleAndHide) {
  ASSERT_TRUE(button("window_caption_minimize") && button("window_caption_maximize") && button("window_caption_close"));
  EXPECT_GT(button("window_caption_close")->x(), button("window_caption_minimize")->x()) << "close sits rightmost";
  button("window_caption_maximize")->click();
  EXPECT_TRUE(host_.isMaximized());
  button("window_caption_maximize")->click();
  EXPECT_FALSE(host_.isMaximized());
  button("window_caption_close")->click();
  EXPECT_EQ(hides_, 1);
  EXPECT_TRUE(host_.isVisible()) << "the close control only asks to hide";
  button("window_caption_minimize")->click();
  EXPECT_TRUE(host_.isMinimized());
}

TEST(TrafficLightControls, CarryTheirIdsTooltipsAndActions) {
  QWidget host;
  QtWindowManager manager(&host);
  int hides = 0;
  TrafficLightControls controls(manager, [&] { ++hides; }, &host);
  host.show();
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"window_control_close", "Close window"},
      {"window_control_minimize", "Minimize window"},
      {"window_control_zoom", "Maximize or restore window"}};
  for (const auto& [id, tooltip] : expected) {
    auto* b = controls.findChild<QAbstractButton*>(QString::fromLatin1(id));
    ASSERT_TRUE(b) << id;
    EXPECT_EQ(b->toolTip(), QString::fromLatin1(tooltip));
    b->click();
  }
  EXPECT_EQ(hides, 1);
  EXPECT_TRUE(host.isMaximized()) << "zoom after minimise maximises";
}

}  // namespace
}  // namespace kq
