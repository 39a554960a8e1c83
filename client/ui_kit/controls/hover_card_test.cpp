/*
 * Drives a HoverCard with hand-made enter and leave events and reads the outcome from the blur of
 * its graphics effect, so what is checked is the shadow as drawn. The fixture turns reduced motion
 * on, which lets the shadow reach its end value within the call; the animation test turns it off
 * again. The installed theme is shared by the tests, so each one installs its own before building
 * a card, and TearDown puts the light one back.
 */
#include "client/ui_kit/controls/hover_card.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantAnimation>
#include <QtGui/QEnterEvent>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QLabel>

#include "client/ui_kit/controls/motion_preference.h"

namespace kq {
namespace {

std::shared_ptr<const AppTheme> builtInTheme(bool light) {
  return buildAppTheme(ColorSet::builtIn(light), AppThemePalette::builtIn(light), light,
                       AppPalette::builtIn(light).navigation);
}

// sendEvent delivers before it returns, so the event can live on the stack and the card has
// reacted by the next line.
void enter(QWidget* w) {
  QEnterEvent event(QPointF(2, 2), QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)));
  QCoreApplication::sendEvent(w, &event);
}

void leave(QWidget* w) {
  QEvent event(QEvent::Leave);
  QCoreApplication::sendEvent(w, &event);
}

// A card without an effect counts as 0, the value targetBlur() gives without a shadow, so the two
// also compare equal in the dark theme.
double drawnBlur(QWidget* w) {
  auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(w->graphicsEffect());
  return effect ? effect->blurRadius() : 0.0;
}

class HoverCardTest : public ::testing::Test {
 protected:
  void SetUp() override { MotionPreference::instance().setReduced(true); }
  void TearDown() override {
    MotionPreference::instance().setReduced(false);
    installAppTheme(builtInTheme(true));
  }
};

TEST_F(HoverCardTest, RisesUnderThePointerOnlyInTheLightThemeWithHoverOn) {
  const struct {
    bool light, hoverEnabled, risesWhenHovered;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "light " << c.light << " hover " << c.hoverEnabled);
    installAppTheme(builtInTheme(c.light));
    HoverCard card(new QLabel(QStringLiteral("x")), 16, c.hoverEnabled);
    const double resting = drawnBlur(&card);
    EXPECT_EQ(resting, card.targetBlur());
    EXPECT_EQ(c.light, resting > 0) << "the dark theme draws no shadow";
    enter(&card);
    EXPECT_EQ(card.hovered(), c.hoverEnabled);
    EXPECT_EQ(drawnBlur(&card) > resting, c.risesWhenHovered);
    leave(&card);
    EXPECT_FALSE(card.hovered());
    EXPECT_EQ(drawnBlur(&card), resting);
  }
}

TEST_F(HoverCardTest, FollowsAThemeSwitchWhileShown) {
  installAppTheme(builtInTheme(true));
  HoverCard card(new QLabel(QStringLiteral("x")), 12, true);
  EXPECT_GT(drawnBlur(&card), 0);
  installAppTheme(builtInTheme(false));
  EXPECT_EQ(card.graphicsEffect(), nullptr);
  enter(&card);
  EXPECT_EQ(card.graphicsEffect(), nullptr) << "hovering in the dark theme changes nothing visible";
}

TEST_F(HoverCardTest, TheRiseAnimatesUnlessMotionIsReduced) {
  installAppTheme(builtInTheme(true));
  MotionPreference::instance().setReduced(false);
  HoverCard card(new QLabel(QStringLiteral("x")), 12, true);
  const double resting = drawnBlur(&card);
  enter(&card);
  // The lookup relies on the animation being a child object of the card.
  auto* animation = card.findChild<QVariantAnimation*>();
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->duration(), 150);
  EXPECT_EQ(drawnBlur(&card), resting) << "the shadow starts where it stood";
}

}  // namespace
}  // namespace kq
