/*
 * Checks the title bar and both sets of window controls on real widgets, with synthetic mouse
 * events and clicks as input and the host's window state, a drag count and a hide count as
 * results. A separate case renders the caption buttons in each theme and state and measures how
 * well the glyphs stand out from their background. Events are drained after restyling, so that
 * painting is up to date before the image is read.
 */
#include "client/shell/ui/desktop/desktop_title_bar.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QtCore/QDir>
#include <QtGui/QAccessible>
#include <QtGui/QEnterEvent>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPalette>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/theme/app_theme.h"
#include "client/shell/ui/desktop/qt_window_manager.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Counts drags instead of starting a system move, while the other window operations stay real and
// can be read off the host.
class CountingWindowManager : public QtWindowManager {
 public:
  using QtWindowManager::QtWindowManager;
  void startDragging() override { ++drags; }
  int drags = 0;
};

// The manager is built on host_'s address, so host_ is declared first. The bar belongs to host_ as
// a child and needs no delete.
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

  // buttons is the set still held, which is why a release passes NoButton. sendEvent() delivers
  // before it returns, so a test can check the effect at once.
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
  // With a drag distance of 10, far is 12: the first move goes 12 / 2 - 1 = 5 px and stays short,
  // the second goes 12 px and starts the drag.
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
  // The lookup gives null for a missing name, so this stops the test before the calls below
  // dereference it.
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

TEST_F(TitleBarTest, CaptionButtonsAreNamedForAssistiveTools) {
  const std::pair<const char*, const char*> expected[] = {{"window_caption_minimize", "Minimize window"},
                                                          {"window_caption_maximize", "Maximize or restore window"},
                                                          {"window_caption_close", "Close window"}};
  for (const auto& [id, name] : expected) {
    ASSERT_TRUE(button(id)) << id;
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button(id));
    ASSERT_TRUE(spoken) << id;
    EXPECT_EQ(spoken->role(), QAccessible::Button) << id;
    EXPECT_EQ(spoken->text(QAccessible::Name), QString::fromLatin1(name)) << id;
  }
}

std::shared_ptr<const AppTheme> builtInTheme(bool light) {
  return buildAppTheme(ColorSet::builtIn(light), AppThemePalette::builtIn(light), light,
                       AppPalette::builtIn(light).navigation);
}

Color colorAt(const QImage& image, QPoint at) { return Color(image.pixel(at)); }

// How a glyph reads on a rendered button: its background is the colour at the button's corner,
// its ink the pixels that stand out from it. Antialiasing softens the edges, so what counts is the
// contrast the stroke reaches over a run of pixels, not one speck.
struct GlyphReading {
  Color background;
  double contrast = 1.0;  // the strongest pixel against the background
  int strongPixels = 0;   // pixels at 3 : 1 or more
};

// Takes the pixel one in from the top left corner as background, so no ink may reach it. Ratios of
// 1.0, 2.4, 3.0 and 5.1 would give a contrast of 5.1 and two strong pixels. area is used directly
// as image coordinates, so one widget unit must be one image pixel.
GlyphReading readGlyph(const QImage& image, QRect area) {
  GlyphReading reading{colorAt(image, area.topLeft() + QPoint(1, 1))};
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const double ratio = contrastRatio(colorAt(image, {x, y}), reading.background);
      reading.contrast = std::max(reading.contrast, ratio);
      if (ratio >= 3.0) ++reading.strongPixels;
    }
  }
  return reading;
}

TEST(CaptionButtonsLook, GlyphsStandOutInBothThemesAtRestUnderThePointerAndPressed) {
  // Built under one theme and shown under another, as the app builds its title bar before the
  // root app installs the user's theme.
  installAppTheme(builtInTheme(true));
  QWidget host;
  host.setWindowFlag(Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  QtWindowManager manager(&host);
  auto* bar = new DesktopTitleBar(manager, [] {}, &host);
  layout->addWidget(bar);
  host.resize(420, DesktopTitleBar::kHeight);
  host.show();
  test::drainEvents();
  const char* names[] = {"window_caption_minimize", "window_caption_maximize", "window_caption_close"};
  std::vector<QAbstractButton*> buttons;
  for (const char* name : names) buttons.push_back(host.findChild<QAbstractButton*>(QString::fromLatin1(name)));
  ASSERT_TRUE(std::all_of(buttons.begin(), buttons.end(), [](auto* b) { return b != nullptr; }));

  enum class State { rest, hover, pressed };
  const std::pair<State, const char*> states[] = {
      {State::rest, "rest"}, {State::hover, "hover"}, {State::pressed, "pressed"}};
  const QString shots = QString::fromUtf8(KQ_SCREENSHOT_DIR);
  QDir().mkpath(shots);
  // Dark comes first, so the first pass already differs from the light theme the bar was built
  // under. Two themes and three states give six images, each read for three buttons.
  for (bool light : {false, true}) {
    installAppTheme(builtInTheme(light));
    const Color window = AppPalette::of().background;
    QPalette palette = host.palette();
    // The host is painted in the theme's background, because the buttons at rest are expected to
    // show it through unchanged.
    palette.setColor(QPalette::Window, QColor::fromRgba(window.argb));
    host.setPalette(palette);
    for (const auto& [state, stateName] : states) {
      for (QAbstractButton* b : buttons) {
        if (state != State::rest) {
          QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), b->mapToGlobal(QPointF(4, 4)));
          QApplication::sendEvent(b, &enter);
        }
        // setDown() changes the look without emitting clicked(), so no button acts on the window
        // while it is measured.
        b->setDown(state == State::pressed);
      }
      test::drainEvents();
      const QImage image = host.grab().toImage();
      const QString shot =
          QStringLiteral("caption_%1_%2").arg(QLatin1String(light ? "light" : "dark"), QLatin1String(stateName));
      EXPECT_TRUE(image.save(shots + u'/' + shot + QStringLiteral(".png")));
      for (QAbstractButton* b : buttons) {
        SCOPED_TRACE(shot.toStdString() + " " + b->objectName().toStdString());
        const GlyphReading glyph = readGlyph(image, QRect(b->mapTo(&host, QPoint(0, 0)), b->size()));
        // Holds both ways: at rest the corner must equal the window colour, and hovered or pressed
        // it must differ.
        EXPECT_EQ(glyph.background == window, state == State::rest) << glyph.background.hex();
        EXPECT_GE(glyph.contrast, 3.0) << "on " << glyph.background.hex();
        EXPECT_GE(glyph.strongPixels, 8);
      }
      // Back to rest, or the hover state would leak into the next round, whose first state sends
      // no enter event.
      for (QAbstractButton* b : buttons) {
        b->setDown(false);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(b, &leave);
      }
    }
  }
}

TEST(TrafficLightControls, CarryTheirIdsTooltipsAndActions) {
  QWidget host;
  QtWindowManager manager(&host);
  int hides = 0;
  // On the stack and declared after host, so it is destroyed first and takes itself out of host's
  // children; host then does not delete it again.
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
    // Clicked in the order listed, so zoom meets a window that was just minimised.
    b->click();
  }
  EXPECT_EQ(hides, 1);
  EXPECT_TRUE(host.isMaximized()) << "zoom after minimise maximises";
}

}  // namespace
}  // namespace kq
