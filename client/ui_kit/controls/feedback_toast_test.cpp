/*
 * Drives the toasts on a fake clock, so display times are checked to the millisecond. Motion is
 * reduced by default, which makes a dismissal close at once; the exit animation is turned on only
 * where it is the subject. The fixture changes process-wide settings in SetUp and puts them back
 * in TearDown, and the toasts appear in a named overlay inside its window.
 */
#include "client/ui_kit/controls/feedback_toast.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/notice_views.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using std::chrono::milliseconds;

class FeedbackToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installFeedbackToasts();
    MotionPreference::instance().setReduced(true);
    window_.setLocale(QLocale(QStringLiteral("en_US")));
    window_.resize(1200, 800);
    // The tests pass window_ as the context but expect the toast inside this child.
    overlay_ = new QWidget(&window_);
    overlay_->setObjectName(QStringLiteral("kq_overlay"));
    overlay_->resize(window_.size());
    window_.show();
  }
  void TearDown() override {
    delete currentAppToast();
    NoticeViews::install({});
    MotionPreference::instance().setReduced(false);
    test::drainEvents();
  }
  // Null both when no toast is shown and when the current one is of another class.
  FeedbackToast* toast() const { return dynamic_cast<FeedbackToast*>(currentAppToast()); }
  static std::string withReference(const std::string& message) {
    return appendDiagnosticCode(message, "ui-snackbar", "Diagnostic code");
  }

  QWidget window_;
  QWidget* overlay_ = nullptr;
  // Declared last, so destroyed first; TearDown has by then deleted the toast, which holds a
  // reference to it.
  test::FakeClock clock_;
};

TEST_F(FeedbackToastTest, StaysForItsDisplayTimeInTheOverlay) {
  const struct {
    void (*show)(QWidget*, const std::string&, Clock&);
    const char* severity;
    milliseconds shown;
  } cases[] = {
      {showSuccessSnackBar, "success", milliseconds(4000)},
      {showInfoToast, "info", milliseconds(4000)},
      {showWarningToast, "warning", milliseconds(6000)},
      {[](QWidget* c, const std::string& m, Clock& k) { showErrorWithDiagnosticCode(c, m, k); }, "error",
       milliseconds(6000)},
  };
  for (const auto& c : cases) {
    c.show(&window_, "Saved", clock_);
    ASSERT_NE(toast(), nullptr) << c.severity;
    EXPECT_EQ(toast()->parentWidget(), overlay_);
    EXPECT_EQ(toast()->objectName(), QStringLiteral("app_feedback_toast"));
    EXPECT_EQ(toast()->property("severity").toString().toStdString(), c.severity);
    EXPECT_NE(toast()->findChild<QToolButton*>(QStringLiteral("app_feedback_dismiss")), nullptr);
    // One millisecond short of the limit the toast must still be there; at the limit it must be
    // gone.
    clock_.advance(c.shown - milliseconds(1));
    ASSERT_NE(toast(), nullptr) << c.severity;
    clock_.advance(milliseconds(1));
    EXPECT_EQ(toast(), nullptr) << c.severity;
  }
}

TEST_F(FeedbackToastTest, CopyPutsTheReferenceOnTheClipboardAndKeepsTheToastThreeSecondsMore) {
  const std::string text = withReference("Save failed");
  showAppToast(&window_, text, NoticeType::error, clock_);
  FeedbackToast* shown = toast();
  ASSERT_NE(shown, nullptr);
  auto* copy = shown->findChild<QToolButton*>(QStringLiteral("app_feedback_copy_trace"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->toolTip(), QStringLiteral("Copy diagnostic code"));
  clock_.advance(milliseconds(5000));  // 1 s of the 6 s left
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *extractTraceId(text));
  EXPECT_TRUE(shown->copied());
  EXPECT_EQ(copy->toolTip(), QStringLiteral("Copied to clipboard"));
  // Counted from the click at 5 s: the first limit of 6 s passes without effect, and the toast
  // goes at 8 s.
  clock_.advance(milliseconds(2999));
  EXPECT_EQ(toast(), shown);
  clock_.advance(milliseconds(1));
  EXPECT_EQ(toast(), nullptr);

  showAppToast(&window_, "No reference here", NoticeType::info, clock_);
  EXPECT_EQ(toast()->findChild<QToolButton*>(QStringLiteral("app_feedback_copy_trace")), nullptr);
}

TEST_F(FeedbackToastTest, IdenticalToastIsDroppedAnotherReplacesIt) {
  showInfoToast(&window_, "Up to date", clock_);
  FeedbackToast* first = toast();
  showInfoToast(&window_, "Up to date", clock_);
  EXPECT_EQ(toast(), first);
  // Same text but another type, so it does not count as identical.
  showWarningToast(&window_, "Up to date", clock_);
  EXPECT_NE(toast(), first);
  // Lets a deferred deletion of the replaced toast run before the count.
  test::drainEvents();
  EXPECT_EQ(overlay_->findChildren<QWidget*>(QStringLiteral("app_feedback_toast")).size(), 1);
}

TEST_F(FeedbackToastTest, DismissRunsTheExitOnceAndClosesAtOnceWithoutAnimations) {
  for (bool animations : {true, false}) {
    // Set before the toast is built, because the constructor fixes the animation's duration.
    MotionPreference::instance().setReduced(!animations);
    int closes = 0;
    // Built directly, not through showAppToast: the callback only counts, and the test deletes the
    // toast itself.
    auto* shown = new FeedbackToast(overlay_, QStringLiteral("Bye"), NoticeType::info, [&] { ++closes; }, clock_);
    auto* dismiss = shown->findChild<QToolButton*>(QStringLiteral("app_feedback_dismiss"));
    dismiss->click();
    // Falls into the exit, or comes after the close, and must not call back again.
    dismiss->click();
    EXPECT_TRUE(shown->closing());
    if (animations) {
      EXPECT_EQ(closes, 0) << "the exit animation runs first";
      EXPECT_TRUE(test::waitUntil([&] { return closes > 0; }, std::chrono::seconds(5)));
      test::drainEvents();
    }
    EXPECT_EQ(closes, 1) << "animations " << animations;
    // Well past the 4 s an info toast stays.
    clock_.advance(milliseconds(10000));
    EXPECT_EQ(closes, 1) << "the display timer was cancelled";
    delete shown;
  }
}

// Messages can carry a server's HTML page; it must read as written, diagnostic line kept apart.
TEST_F(FeedbackToastTest, MarkupInAMessageIsShownAsWritten) {
  showAppToast(&window_, withReference("<b>502</b> Bad Gateway &amp;"), NoticeType::error, clock_);
  auto* label = toast()->findChild<QLabel*>(QStringLiteral("app_feedback_message"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("<b>502</b> Bad Gateway &amp;"))) << label->text().toStdString();
}

TEST_F(FeedbackToastTest, WideWindowsBottomRightNarrowOnesCentredAboveTheBottomBar) {
  const struct {
    int width;
    int cardWidth, right, bottom;
  } cases[] = {{1200, 380, 20, 20}, {960, 380, 20, 20}, {959, 927, 16, 88}, {600, 568, 16, 88}};
  // 960 is the first wide width. At 959 the card is 959 - 32 = 927 wide, with (959 - 927) / 2 = 16
  // at each side.
  for (const auto& c : cases) {
    window_.resize(c.width, 800);
    overlay_->resize(window_.size());
    // The width in the text keeps each toast different from the one before; an identical one would
    // be dropped.
    showInfoToast(&window_, "Placed " + std::to_string(c.width), clock_);
    const QRect card = toast()->cardGeometry();
    EXPECT_EQ(card.width(), c.cardWidth) << c.width;
    // QRect::right() is left + width - 1, hence the extra 1: 1200 - 1179 - 1 = 20.
    EXPECT_EQ(c.width - card.right() - 1, c.right) << c.width;
    EXPECT_EQ(800 - card.bottom() - 1, c.bottom) << c.width;
  }
  // 600 characters, more than four lines hold in the 600 px window left by the last case.
  std::string longText;
  for (int i = 0; i < 120; ++i) longText += "word ";
  showInfoToast(&window_, longText, clock_);
  auto* label = toast()->findChild<QLabel*>(QStringLiteral("app_feedback_message"));
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << "cut to four lines";
  EXPECT_LT(label->height(), 5 * label->fontMetrics().lineSpacing());
  // The toast keeps the whole message although its label shows a cut one.
  EXPECT_EQ(toast()->message().toStdString(), longText);
}

}  // namespace
}  // namespace kq
