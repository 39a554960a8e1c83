/*
 * Drives the notices against a real window and a fake clock, so display times pass without
 * waiting. Closing happens in two stages that the tests keep apart: currentAppToast() changes as
 * soon as a notice closes or is replaced, while the old widget stays a child of its host until
 * test::drainEvents() runs the posted deletion. The cases cover repeats and replacement, timing,
 * the diagnostic line with its copy button, plain text, the choice of host, and the route used as
 * the diagnostic source.
 */
#include "client/foundation/ui/app_toast.h"

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/ui/notice_views.h"
#include "client/foundation/ui/ui_language.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using std::chrono::milliseconds;

// Gives each test a shown window, a clock of its own and no installed views. The notice record and
// the installed views are process-wide, so both have to be reset around a test.
class AppToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NoticeViews::install({});
    window_.resize(480, 320);
    // The language of the diagnostic label follows the widget's locale, so it is pinned here
    // instead of being left to the machine's.
    window_.setLocale(QLocale(QStringLiteral("en_US")));
    window_.show();
  }
  void TearDown() override {
    // Deleted directly rather than later, which empties the QPointer in the record before the next
    // test starts.
    if (QWidget* t = currentAppToast()) delete t;
    NoticeViews::install({});
    test::drainEvents();
  }
  // Call it only while a notice is up, since the pointer is not checked. A view without the snack
  // bar's label gives an empty string.
  QString toastText() const {
    auto* label = currentAppToast()->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"));
    return label ? label->text() : QString();
  }
  QWidget window_;
  test::FakeClock clock_;
};

// Each step is compared with the one before it, so the order of the rows matters: the second is a
// repeat only because the first is still up.
TEST_F(AppToastTest, IdenticalNoticeIsDroppedWhileUpAnyOtherReplacesIt) {
  struct Step {
    const char* text;
    NoticeType type;
    bool replaces;
  };
  const Step steps[] = {
      {"Saved", NoticeType::success, true},
      {"Saved", NoticeType::success, false},  // same type and text
      {"Saved", NoticeType::warning, true},   // same text, other type
      {"Other", NoticeType::warning, true},
  };
  // Null at first, so the opening notice counts as a replacement.
  QWidget* before = nullptr;
  for (const Step& step : steps) {
    showAppToast(&window_, step.text, step.type, clock_);
    QWidget* now = currentAppToast();
    ASSERT_NE(now, nullptr);
    // Comparing addresses works because events are not drained inside the loop: a replaced bar is
    // still allocated, so a new one cannot land at its address.
    EXPECT_EQ(now != before, step.replaces) << step.text << " " << noticeTypeName(step.type);
    EXPECT_EQ(now->property("severity").toString().toStdString(), noticeTypeName(step.type));
    before = now;
  }
  // Replaced bars are hidden but remain children of the window until their deletion runs, so
  // counting them before this would find more than one.
  test::drainEvents();
  EXPECT_EQ(window_.findChildren<QWidget*>(QStringLiteral("app_notice_snackbar")).size(), 1) << "one on screen";
}

// Checks both sides of the limit for each type: for an error the notice is still up at 5999 ms and
// gone at 6000; for info the same holds at 3999 and 4000.
TEST_F(AppToastTest, GoesAwayAfterItsDisplayTimeThenTheSameNoticeShowsAgain) {
  for (NoticeType type : {NoticeType::info, NoticeType::success, NoticeType::error, NoticeType::warning}) {
    const milliseconds shown = noticeDisplayTime(type);
    EXPECT_EQ(shown, type == NoticeType::error || type == NoticeType::warning ? milliseconds(6000) : milliseconds(4000));
    showAppToast(&window_, "Done", type, clock_);
    clock_.advance(shown - milliseconds(1));
    ASSERT_NE(currentAppToast(), nullptr) << noticeTypeName(type);
    clock_.advance(milliseconds(1));
    // No drain is needed, because the close callback clears the record itself before the widget is
    // deleted.
    EXPECT_EQ(currentAppToast(), nullptr) << noticeTypeName(type);
    showAppToast(&window_, "Done", type, clock_);
    EXPECT_NE(currentAppToast(), nullptr) << "shown again once the first has gone";
    // Runs out the second notice too, so that the next type starts with none up.
    clock_.advance(shown);
  }
}

TEST_F(AppToastTest, ErrorNoticeCarriesItsDiagnosticLineAndCopiesTheReference) {
  showErrorWithDiagnosticCode(&window_, "Save failed", clock_);
  const std::string text = toastText().toStdString();
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // code varies and is left open.
  EXPECT_EQ(text.rfind("Save failed\nDiagnostic code: KQ-C", 0), 0u) << text;
  auto* copy = currentAppToast()->findChild<QPushButton*>(QStringLiteral("app_notice_snackbar_copy"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QStringLiteral("Copy diagnostic code"));
  copy->click();
  // The clipboard must hold just the identifier found in the text, not the message around it.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *extractTraceId(text));

  // The text already names a trace ID, so it has to come through unchanged.
  showErrorWithDiagnosticCode(&window_, "Already\nTrace ID: abc-1", clock_);
  EXPECT_EQ(toastText(), QStringLiteral("Already\nTrace ID: abc-1")) << "no second line";

  // The label is chosen when the notice is raised, so changing the locale affects the next notice
  // without a new window.
  window_.setLocale(QLocale(QStringLiteral("zh_CN")));
  showErrorWithDiagnosticCode(&window_, "保存失败", clock_);
  EXPECT_NE(toastText().toStdString().find("\n诊断码："), std::string::npos);

  showAppToast(&window_, "Plain", NoticeType::info, clock_);
  EXPECT_EQ(currentAppToast()->findChild<QPushButton*>(QStringLiteral("app_notice_snackbar_copy")), nullptr)
      << "nothing to copy";
}

// Error texts can carry a server's HTML page or a node's name; none of it may turn into markup
// (which would also fold the diagnostic line into the first).
TEST_F(AppToastTest, MarkupInAMessageIsShownAsWritten) {
  showErrorWithDiagnosticCode(&window_, "<b>502</b> Bad Gateway &amp; <img src=x>", clock_);
  auto* label = currentAppToast()->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"));
  ASSERT_NE(label, nullptr);
  // QLabel::text() returns the string as it was set even when it is rendered as rich text, so the
  // format check is the one that rules out markup.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(toastText().startsWith(QStringLiteral("<b>502</b> Bad Gateway &amp; <img src=x>\n")));
}

// The installed factory stands in for a real view and keeps the onClose it receives, which lets
// the test end the notice by hand instead of by the clock.
TEST_F(AppToastTest, InstalledViewGoesIntoTheOverlayAndClosesThroughItsCallback) {
  auto* overlay = new QWidget(&window_);
  overlay->setObjectName(QStringLiteral("kq_overlay"));
  // A sibling of the overlay, so the host must be found through the window and not among the
  // page's own parents.
  auto* page = new QWidget(&window_);
  std::function<void()> close;
  NoticeViews::install({[&](QWidget* host, const QString& text, NoticeType, std::function<void()> onClose, Clock&) {
                          close = onClose;
                          auto* view = new QLabel(text, host);
                          view->show();
                          return view;
                        },
                        {}});
  showAppToast(page, "Hello", NoticeType::info, clock_);
  ASSERT_NE(currentAppToast(), nullptr);
  EXPECT_EQ(currentAppToast()->parentWidget(), overlay);
  close();
  EXPECT_EQ(currentAppToast(), nullptr);
  // A null context raises nothing, so the record stays empty.
  showAppToast(nullptr, "Gone", NoticeType::info, clock_);
  EXPECT_EQ(currentAppToast(), nullptr);
}

TEST_F(AppToastTest, NoticeFromADialogGoesIntoItsWindowsOverlayAndOutlivesTheDialog) {
  auto* overlay = new QWidget(&window_);
  overlay->setObjectName(QStringLiteral("kq_overlay"));
  auto* dialog = new QDialog(&window_);
  auto* button = new QPushButton(QStringLiteral("Save"), dialog);
  dialog->show();
  showAppToast(button, "Saved", NoticeType::success, clock_);
  // Held in a QPointer so that a notice destroyed with the dialog would show up as null below.
  QPointer<QWidget> shown = currentAppToast();
  ASSERT_NE(shown, nullptr);
  // The dialog is a window of its own without an overlay, so the search has moved on to the window
  // that owns it.
  EXPECT_EQ(shown->parentWidget(), overlay);
  delete dialog;  // the dialog closes right after its success notice
  test::drainEvents();
  EXPECT_EQ(currentAppToast(), shown.data());
  EXPECT_NE(shown, nullptr);
}

// The installed factory returns a bare label, so finding the snack bar's object name proves that
// showNoticeSnackBar does not consult it.
TEST_F(AppToastTest, TheSnackBarFormReplacesTheShownOneAndOffersTheCopyOnlyForACode) {
  NoticeViews::install({[](QWidget* host, const QString& text, NoticeType, std::function<void()>, Clock&) {
                          return new QLabel(text, host);
                        },
                        {}});
  struct Case {
    std::string text;
    NoticeType type;
    bool copy;
  };
  const Case cases[] = {
      {"Connect failed\nDiagnostic code: KQ-C303 · no_network", NoticeType::error, true},
      {"Switched to system proxy", NoticeType::info, false},
  };
  for (const Case& c : cases) {
    QPointer<QWidget> bar = showNoticeSnackBar(&window_, c.text, c.type, clock_);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->objectName(), QStringLiteral("app_notice_snackbar")) << "not the installed toast view";
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))->text().toStdString(), c.text);
    EXPECT_EQ(bar->findChild<QPushButton*>(QStringLiteral("app_notice_snackbar_copy")) != nullptr, c.copy) << c.text;
    clock_.advance(noticeDisplayTime(c.type) - milliseconds(1));
    test::drainEvents();
    EXPECT_NE(bar, nullptr) << c.text;
    clock_.advance(milliseconds(1));
    // The close callback only posts the deletion here, so the QPointer turns null after the drain
    // and not at the clock step.
    test::drainEvents();
    EXPECT_EQ(bar, nullptr) << c.text;
  }
  showNoticeSnackBar(&window_, "First", NoticeType::info, clock_);
  // Raised while "First" still has its full time left, so only replacement can account for the
  // single bar found below.
  QPointer<QWidget> second = showNoticeSnackBar(&window_, "Second", NoticeType::info, clock_);
  test::drainEvents();
  const auto shown = window_.findChildren<QWidget*>(QStringLiteral("app_notice_snackbar"));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0], second.data());
  EXPECT_EQ(showNoticeSnackBar(nullptr, "Gone", NoticeType::info, clock_), nullptr);
}

// Asks for the page's overlay both before and after one exists, then from a dialog that has to
// reach it through its owner.
TEST_F(AppToastTest, TheOverlayIsTheWindowsOrItsOwnersAndNoneWithout) {
  auto* page = new QWidget(&window_);
  EXPECT_EQ(appOverlay(page), nullptr);
  EXPECT_EQ(appOverlay(nullptr), nullptr);
  auto* overlay = new QWidget(&window_);
  overlay->setObjectName(QStringLiteral("kq_overlay"));
  auto* dialog = new QDialog(&window_);
  EXPECT_EQ(appOverlay(page), overlay);
  EXPECT_EQ(appOverlay(dialog), overlay);
}

TEST(SnackbarDiagSource, RouteNameOfTheNearestWidgetThatHasOne) {
  // A missing route, the root, a route with a space and a run of 65 letters all fall back to the
  // bare source name; only the well-formed path is appended to it.
  const struct {
    QVariant route;
    const char* expected;
  } cases[] = {
      {QVariant(), "ui-snackbar"},
      {QStringLiteral("/"), "ui-snackbar"},
      {QStringLiteral("/settings/proxy"), "ui-snackbar/settings/proxy"},
      {QStringLiteral("/bad route"), "ui-snackbar"},
      {QString(65, u'a'), "ui-snackbar"},
  };
  for (const auto& c : cases) {
    QWidget window;
    auto* child = new QWidget(&window);
    // The route is set on the window while the lookup starts at the child, so the value has to be
    // found by going up the parents. The first row leaves the property unset.
    if (c.route.isValid()) window.setProperty("kqRoute", c.route);
    EXPECT_EQ(snackbarDiagSource(child), c.expected) << c.route.toString().toStdString();
  }
  EXPECT_EQ(snackbarDiagSource(nullptr), "ui-snackbar");
}

}  // namespace
}  // namespace kq
