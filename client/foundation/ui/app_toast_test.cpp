#include "client/foundation/ui/app_toast.h"

#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "client/foundation/classify/present_error.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

class AppToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(480, 320);
    window_.setLocale(QLocale(QStringLiteral("en_US")));
    window_.show();
  }
  void TearDown() override {
    if (auto* t = currentAppToast()) t->dismiss();
    test::drainEvents();
  }
  QWidget window_;
  test::FakeClock clock_;
};

TEST_F(AppToastTest, SameNoticeIsNotStackedAnotherReplacesIt) {
  showAppToast(&window_, "Saved", NoticeType::success, clock_);
  AppToast* first = currentAppToast();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->objectName(), QStringLiteral("app_feedback_toast"));
  showAppToast(&window_, "Saved", NoticeType::success, clock_);
  EXPECT_EQ(currentAppToast(), first) << "identical notice dropped while visible";
  showAppToast(&window_, "Saved", NoticeType::warning, clock_);
  EXPECT_NE(currentAppToast(), first) << "same text, other type: replaces";
  EXPECT_EQ(currentAppToast()->property("severity").toString(), QStringLiteral("warning"));
}

TEST_F(AppToastTest, DismissesItselfAfterItsDurationThenShowsAgain) {
  showAppToast(&window_, "Done", NoticeType::info, clock_);
  clock_.advance(std::chrono::milliseconds(3999));
  ASSERT_NE(currentAppToast(), nullptr);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(currentAppToast(), nullptr);
  showAppToast(&window_, "Done", NoticeType::info, clock_);
  EXPECT_NE(currentAppToast(), nullptr);
  EXPECT_EQ(AppToast::duration(NoticeType::error), std::chrono::milliseconds(6000));
}

TEST_F(AppToastTest, ErrorNoticeCarriesItsDiagnosticLineAndCopiesTheReference) {
  showErrorWithDiagnosticCode(&window_, "Save failed", clock_);
  AppToast* toast = currentAppToast();
  ASSERT_NE(toast, nullptr);
  const std::string text = toast->text().toStdString();
  EXPECT_EQ(text.rfind("Save failed\nDiagnostic code: KQ-C000 \xC2\xB7 ", 0), 0u) << text;
  EXPECT_NE(text.find("(request not sent)"), std::string::npos);
  auto* copy = toast->findChild<QPushButton*>(QStringLiteral("app_feedback_toast_copy"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QStringLiteral("Copy diagnostic code"));
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *extractTraceId(text));

  showErrorWithDiagnosticCode(&window_, "Already\nTrace ID: abc-1", clock_);
  EXPECT_EQ(currentAppToast()->text(), QStringLiteral("Already\nTrace ID: abc-1")) << "no second line";
  window_.setLocale(QLocale(QStringLiteral("zh_CN")));
  showErrorWithDiagnosticCode(&window_, "保存失败", clock_);
  EXPECT_NE(currentAppToast()->text().toStdString().find("\n诊断码："), std::string::npos);
}

TEST_F(AppToastTest, SourcesAndMissingContext) {
  showAppToast(nullptr, "x", NoticeType::info, clock_);
  EXPECT_EQ(currentAppToast(), nullptr);
  EXPECT_EQ(snackbarDiagSource(&window_), "ui-snackbar");
  window_.setProperty("kqRoute", QStringLiteral("/settings/proxy"));
  EXPECT_EQ(snackbarDiagSource(&window_), "ui-snackbar/settings/proxy");
  window_.setProperty("kqRoute", QStringLiteral("/bad route"));
  EXPECT_EQ(snackbarDiagSource(&window_), "ui-snackbar");
}

}  // namespace
}  // namespace kq
