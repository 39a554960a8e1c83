/*
 * Tests the shared controls by building them directly and driving them with synthetic mouse
 * events, emitted signals and a fake clock, without showing a window. Checks that vary by input
 * run as tables of cases in a loop. The default locale and the motion preference belong to the
 * whole process, so the tests that change them put them back at their end; otherwise later tests
 * would run under the changed values.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QToolButton>

#include "client/foundation/platform/background_reasons.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/app_text_input.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/controls/section_card.h"
#include "client/ui_kit/controls/sub_page_header.h"
#include "client/ui_kit/controls/window_buttons.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using std::chrono::milliseconds;

// Sends a left button event to the widget's centre, straight to its handler without the event
// loop. The buttons argument is the state after the event, which is why a release passes NoButton.
void mouse(QWidget* w, QEvent::Type type) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &event);
}

// The cast is unchecked, so this is only for a widget that carries an opacity effect.
double opacityOf(QWidget* w) { return static_cast<QGraphicsOpacityEffect*>(w->graphicsEffect())->opacity(); }

// c.taps doubles as the flag for a surface that reacts: it is 1 only when enabled and given a tap
// action. The second case shows that a long press action alone isn't enough, and that a missing
// tap action, unlike being disabled, doesn't dim the surface.
TEST(PressableSurface, ReactsOnlyWhileEnabledWithATapAction) {
  const struct {
    bool enabled, withTap;
    double opacity;
    int taps;
  } cases[] = {{true, true, 1.0, 1}, {true, false, 1.0, 0}, {false, true, 0.5, 0}};
  for (const auto& c : cases) {
    int taps = 0, longPresses = 0;
    PressableSurface::Options options;
    if (c.withTap) options.onTap = [&] { ++taps; };
    options.onLongPress = [&] { ++longPresses; };
    options.enabled = c.enabled;
    // Declared before the surface, so it is destroyed after it.
    test::FakeClock clock;
    PressableSurface surface(new QLabel(QStringLiteral("Go")), options, nullptr, clock);
    surface.resize(100, 40);
    EXPECT_EQ(opacityOf(&surface), c.opacity);
    mouse(&surface, QEvent::MouseButtonPress);
    mouse(&surface, QEvent::MouseButtonRelease);
    EXPECT_EQ(taps, c.taps) << c.enabled << c.withTap;
    mouse(&surface, QEvent::MouseButtonPress);
    // Holding for 500 ms on the fake clock makes this press a long one, so the release after it
    // must leave the tap count unchanged.
    clock.advance(milliseconds(500));
    mouse(&surface, QEvent::MouseButtonRelease);
    EXPECT_EQ(longPresses, c.taps) << "a long press, not a tap";
    EXPECT_EQ(taps, c.taps);

    // An assistive tool sees a button, pressable only while a tap would act.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(&surface);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->role(), QAccessible::Button);
    EXPECT_EQ(spoken->state().disabled, c.taps == 0);
    QAccessibleActionInterface* actions = spoken->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames().contains(QAccessibleActionInterface::pressAction()), c.taps == 1);
    // Called in the inactive cases too, where it must do nothing. An active surface has now
    // counted one mouse tap and one press action, so 2; the others stay at 0.
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(taps, 2 * c.taps);
  }
}

TEST(SharedControls, TargetSizesAndKeys) {
  int backs = 0;
  SubPageHeader header(QStringLiteral("Connection history"), [&] { ++backs; }, nullptr, 24);
  QToolButton* back = header.findChild<QToolButton*>(QStringLiteral("sub_page_back"));
  ASSERT_NE(back, nullptr);
  back->click();
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(header.objectName(), QStringLiteral("sub_page_header"));
  EXPECT_NE(header.findChild<QLabel*>(QStringLiteral("sub_page_title")), nullptr);

  PressableSurface::Options options;
  options.minimumSize = 48;
  PressableSurface surface(new QLabel(QStringLiteral("x")), options);
  AppTextInput input({});
  WindowControlButton dot(QStringLiteral("window_close"), QStringLiteral("Close"), kBlack, Glyph::close, {});
  CaptionButton caption(QStringLiteral("Minimize window"), Glyph::minimize, CaptionButton::Kind::plain, {});
  const struct {
    QWidget* widget;
    QSize atLeast;
  } cases[] = {{back, {48, 48}}, {&surface, {48, 48}}, {&input, {0, 48}}, {&dot, {28, 32}}, {&caption, {46, 32}}};
  for (const auto& c : cases) {
    // Takes the larger of minimum and hint on each axis, so a control may reach its target size by
    // either: a minimum of 48×0 with a hint of 20×48 counts as 48×48.
    const QSize size = c.widget->minimumSize().expandedTo(c.widget->sizeHint());
    EXPECT_GE(size.width(), c.atLeast.width()) << c.widget->metaObject()->className();
    EXPECT_GE(size.height(), c.atLeast.height()) << c.widget->metaObject()->className();
  }
  EXPECT_EQ(dot.objectName(), QStringLiteral("window_close"));
  SectionCard card(new QLabel(QStringLiteral("body")));
  EXPECT_EQ(card.layout()->contentsMargins(), QMargins(20, 20, 20, 20));
}

// Titles and messages may hold node or subscription names from outside: never markup.
TEST(SharedControls, OutsideNamesAreShownAsWritten) {
  // QLabel's default AutoText would take this string for rich text, so the labels must have their
  // format set explicitly.
  const QString name = QStringLiteral("<b>HK</b> &amp; <img src=x>");
  SubPageHeader header(name, {}, nullptr, 16);
  AppDialog dialog(nullptr);
  // The same name goes in as title and as message, so one dialog covers both labels.
  buildConfirmDialog(dialog, name, name, Glyph::warningMark, QStringLiteral("Remove"), QStringLiteral("Cancel"), true);
  for (QLabel* label : {header.findChild<QLabel*>(QStringLiteral("sub_page_title")),
                        dialog.findChild<QLabel*>(QStringLiteral("confirm_dialog_title")),
                        dialog.findChild<QLabel*>(QStringLiteral("confirm_dialog_message"))}) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
}

TEST(SharedControls, SubPageBackTooltipInTheAppLanguageBeforeItIsPlaced) {
  // A default-constructed QLocale copies the current default, which is what the last line
  // restores.
  const QLocale before;
  QLocale::setDefault(QLocale(QStringLiteral("zh_CN")));
  // The header has no parent and is never shown, so the tooltip must already be right when the
  // constructor returns.
  SubPageHeader header(QStringLiteral("连接记录"), {}, nullptr, 16);
  EXPECT_EQ(header.findChild<QToolButton*>(QStringLiteral("sub_page_back"))->toolTip(), QStringLiteral("返回"));
  QLocale::setDefault(before);
}

TEST(SharedControls, AppTextInputObscuresAndSubmits) {
  QString submitted;
  AppTextInput::Options options;
  options.obscured = true;
  options.onSubmitted = [&](const QString& text) { submitted = text; };
  AppTextInput input(options);
  EXPECT_EQ(input.echoMode(), QLineEdit::Password);
  input.setText(QStringLiteral("secret"));
  // Emitting the signal stands in for the Enter key. Password echo changes only what is drawn, so
  // the callback still gets the typed text.
  Q_EMIT input.returnPressed();
  EXPECT_EQ(submitted, QStringLiteral("secret"));
}

TEST(MotionPreference, ReducedMotionMakesEveryDurationZero) {
  for (bool reduced : {false, true}) {
    MotionPreference::instance().setReduced(reduced);
    EXPECT_EQ(animationsDisabled(), reduced);
    for (milliseconds d : {milliseconds(150), milliseconds(200), milliseconds(0)})
      EXPECT_EQ(animationDuration(d), reduced ? milliseconds(0) : d);
  }
  // The loop ends with motion reduced on the shared instance, so it is switched back for the tests
  // that follow.
  MotionPreference::instance().setReduced(false);
}

TEST(BackgroundAwareSpinner, StillWhileTheAppIsInTheBackground) {
  BackgroundReasons reasons;
  // Set before the spinner exists, so the first check covers the state read at construction rather
  // than a change heard later.
  reasons.setReason(UiHiddenSource::windowHidden, true);
  BackgroundAwareSpinner spinner(nullptr, reasons);
  EXPECT_FALSE(spinner.spinning()) << "starts from the current reasons";
  const struct {
    UiHiddenSource reason;
    bool on, spinning;
  } steps[] = {{UiHiddenSource::windowHidden, false, true},
               {UiHiddenSource::minimized, true, false},
               {UiHiddenSource::lifecycle, true, false},
               {UiHiddenSource::minimized, false, false},
               {UiHiddenSource::lifecycle, false, true}};
  // The steps build on each other. After minimized and lifecycle are both set, clearing minimized
  // must leave the spinner still, because lifecycle holds; it turns again once the last reason is
  // gone.
  for (const auto& s : steps) {
    reasons.setReason(s.reason, s.on);
    EXPECT_EQ(spinner.spinning(), s.spinning);
  }
}

TEST(PlatformProfile, FixedForThisBuild) {
  const PlatformProfile& profile = PlatformProfile::instance();
  // Comparing addresses checks that both calls return one shared object. The name expected below
  // ties this test to a Linux build.
  EXPECT_EQ(&profile, &PlatformProfile::instance());
  EXPECT_EQ(profile.platformName(), "Linux");
  EXPECT_EQ(profile.sampleInterval(), std::chrono::seconds(1));
  EXPECT_EQ(profile.sampleScale(), 1.0);
  EXPECT_EQ(profile.downloadHosts().size(), 2u);
}

}  // namespace
}  // namespace kq
