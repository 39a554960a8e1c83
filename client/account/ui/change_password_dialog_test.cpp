// The password change dialog offscreen over a real window, typed into like a user and found by its
// element keys, over a scripted change: the field checks, the progress while it is sent, the failure
// box with its diagnostic line, and screenshots of the light, dark and Arabic dialog.
#include "client/account/ui/change_password_dialog.h"

#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include "client/account/ui/testing/change_password_dialog_driver.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/app_exception.h"
#include "client/ui_kit/testing/screen_shots.h"

namespace kq {
namespace {

using AuthApi::PasswordChangeOutcome;

// A fixture that opens the dialog through the driver, with answer() in place of the real change.
// window is declared before dialog because the driver is constructed from it, and members are
// built in the order of their declaration.
class ChangePasswordDialogTest : public testing::Test {
 protected:
  ChangePasswordDialogTest() { test::applyBuiltInTheme(true); }

  QCoro::Task<void> open(const char* language = "en_US") {
    test::setLanguage(&window, language);
    // A plain lambda that returns the task of answer(), not a coroutine itself. The coroutine
    // frame then holds only the fixture pointer and does not depend on the lambda object staying
    // alive until the change is answered.
    return dialog.open([this](std::string current, std::string next) -> QCoro::Task<PasswordChangeOutcome> {
      sent.emplace_back(std::move(current), std::move(next));
      return answer();
    });
  }
  // Waits for `hold` when one is set, then fails with `failure` when one is set.
  QCoro::Task<PasswordChangeOutcome> answer() {
    // A set hold suspends the change here, which gives a test time to look at the dialog while it
    // is sending. Without one the change is answered at once.
    if (hold) {
      QCoro::Task<void> released = hold->future().get();
      co_await std::move(released);
    }
    // failure is not cleared by being thrown, so every later submit fails too until the test sets
    // another.
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  }

  QWidget window;
  test::ChangePasswordDialogDriver dialog{window};
  std::vector<std::pair<std::string, std::string>> sent;
  std::exception_ptr failure;
  std::optional<Completer<void>> hold;
  PasswordChangeOutcome outcome = PasswordChangeOutcome::completed;
};

// Each case fills a fresh dialog, submits once and compares the messages in the order current,
// new, confirmation. An empty string in expected means no message under that field.
TEST_F(ChangePasswordDialogTest, TheFieldsAreCheckedTogetherOnlyWhenSubmitted) {
  const QString enter = QStringLiteral("Please enter password");
  const QString tooShort = QStringLiteral("Password must be at least 6 characters");
  const QString mismatch = QStringLiteral("Passwords do not match");
  struct Case {
    const char* name;
    const char *current, *next, *confirmation;
    std::vector<QString> expected;  // under the three fields
  };
  // The minimum of 6 counts UTF-16 code units, and an emoji here takes two: two emoji make 4 and
  // are refused, three make 6 and pass. An empty confirmation asks for a password instead of
  // reporting a mismatch. The last case shows that blanks are not trimmed and that a new password
  // equal to the current one is accepted.
  const Case cases[] = {
      {"all empty", "", "", "", {enter, enter, enter}},
      {"five characters", "secret-1", "abcde", "abcde", {{}, tooShort, {}}},
      {"one character off", "secret-1", "abcdef", "abcdeg", {{}, {}, mismatch}},
      {"two emoji are four code units", "secret-1", "😀😀", "😀😀", {{}, tooShort, {}}},
      {"no confirmation", "secret-1", "abcdef", "", {{}, {}, enter}},
      {"six characters", "secret-1", "abcdef", "abcdef", {{}, {}, {}}},
      {"three emoji are six code units", "secret-1", "😀😀😀", "😀😀😀", {{}, {}, {}}},
      {"blanks kept and the same as the current one", " secret 1 ", " secret 1 ", " secret 1 ", {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // The task runs as soon as it is created, up to its first wait, so the dialog can be filled
    // right away. It is kept and awaited only once something has closed the dialog; awaiting it
    // earlier would block the test.
    QCoro::Task<void> flow = open();
    dialog.fill(QString::fromUtf8(c.current), QString::fromUtf8(c.next), QString::fromUtf8(c.confirmation));
    EXPECT_EQ(dialog.messages(), (std::vector<QString>{{}, {}, {}})) << "nothing is checked while typing";
    dialog.tap("change_password_submit");
    EXPECT_EQ(dialog.messages(), c.expected);
    const bool valid = c.expected == std::vector<QString>{{}, {}, {}};
    if (valid) {
      ASSERT_EQ(sent.size(), 1u);
      // The strings must arrive byte for byte as typed, blanks and emoji included.
      EXPECT_EQ(sent[0], std::make_pair(std::string(c.current), std::string(c.next)));
      test::waitFor(std::move(flow));
      EXPECT_EQ(dialog.surface(), nullptr);
      continue;
    }
    EXPECT_TRUE(sent.empty());
    // The messages stay while the user types on, until the next submit.
    test::typeText(dialog.input(0), QStringLiteral("x"));
    // In the empty case the current field now holds "x" and still shows its request for a
    // password, because typing does not run the checks again.
    EXPECT_EQ(dialog.messages(), c.expected);
    dialog.tap("change_password_cancel");
    test::waitFor(std::move(flow));
    EXPECT_EQ(dialog.surface(), nullptr);
  }
  // The last three cases went through, so a success notice is left after the loop.
  EXPECT_EQ(dialog.toast(), QStringLiteral("Success"));
}

TEST_F(ChangePasswordDialogTest, AFailureKeepsTheDialogOpenWithItsTextAndOneDiagnosticLine) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* language;
    QString startsWith;  // the whole text when `exact`
    bool exact;
  };
  // The first two cases differ only in language: the "Exception: " prefix is dropped in both, and
  // the label of the code follows the language. The third message brings its own code and must
  // come through unchanged.
  const Case cases[] = {
      {"text form without the exception word", std::make_exception_ptr(AppException("Exception: wrong password")),
       "en_US", QStringLiteral("wrong password\nDiagnostic code: KQ-"), false},
      {"Chinese label", std::make_exception_ptr(AppException("Exception: wrong password")), "zh_CN",
       QStringLiteral("wrong password\n诊断码：KQ-"), false},
      {"already carries a code", std::make_exception_ptr(AppException("refused\nDiagnostic code: KQ-C101")), "en_US",
       QStringLiteral("refused\nDiagnostic code: KQ-C101"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failure = c.failure;
    // A completer serves one change, so each case gets a new one before the dialog opens.
    hold.emplace();
    QCoro::Task<void> flow = open(c.language);
    dialog.fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
    dialog.tap("change_password_submit");
    // While it is sent: one change at a time, the spinner in the label's place.
    auto* submit = dialog.keyed<QPushButton>(QStringLiteral("change_password_submit"));
    EXPECT_FALSE(submit->isEnabled());
    EXPECT_TRUE(submit->text().isEmpty());
    EXPECT_TRUE(dialog.keyed(QStringLiteral("change_password_progress"))->isVisible());
    // Completing the hold resumes answer(), which then throws the case's failure. The events are
    // drained so that the dialog has shown it before the checks.
    hold->complete();
    test::drainEvents();

    ASSERT_NE(dialog.surface(), nullptr) << "still open";
    const QString shown = dialog.errorText();
    if (c.exact) EXPECT_EQ(shown, c.startsWith);
    else EXPECT_TRUE(shown.startsWith(c.startsWith)) << shown.toStdString();
    // Exactly one label proves that a message which already carries a code does not get a second
    // one.
    EXPECT_EQ(shown.count(c.language[0] == 'z' ? QStringLiteral("诊断码") : QStringLiteral("Diagnostic code")), 1);
    // This is the pointer taken while the change was being sent, so the check relies on the dialog
    // keeping the same button.
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_EQ(dialog.input(1)->text(), QStringLiteral("secret-2")) << "the fields keep their contents";
    dialog.tap("change_password_close");
    test::waitFor(std::move(flow));
  }
  EXPECT_EQ(dialog.toast(), QString()) << "closed without a result";
}

TEST_F(ChangePasswordDialogTest, AnOwedRemovalClosesAsASuccessWithTheWarning) {
  outcome = PasswordChangeOutcome::rememberedPasswordOwed;
  for (const auto& [language, expected] :
       {std::pair{"en_US", "Success\nThis device couldn't remove the old password it remembered yet."},
        std::pair{"zh_CN", "成功\n本机记住的旧密码暂未能删除"}}) {
    SCOPED_TRACE(language);
    // Drops the notice of the previous language, so the check below can only be met by the one
    // from this pass.
    delete currentAppToast();
    QCoro::Task<void> flow = open(language);
    dialog.fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
    dialog.tap("change_password_submit");
    test::waitFor(std::move(flow));
    EXPECT_EQ(dialog.surface(), nullptr);
    EXPECT_TRUE(dialog.toast().startsWith(QString::fromUtf8(expected))) << dialog.toast().toStdString();
  }
}

TEST_F(ChangePasswordDialogTest, ANarrowWindowGivesTheDialogItsFullWidth) {
  // 900 is not below kNarrowScreen (600), so the dialog takes kMaxWidth, 400. 500 is below it, so
  // the dialog is as wide as the window and its title shrinks from 20 to 18 pixels.
  for (const auto& [windowWidth, dialogWidth, titleSize] : {std::tuple{900, 400, 20}, std::tuple{500, 500, 18}}) {
    window.resize(windowWidth, 700);
    QCoro::Task<void> flow = open();
    ASSERT_NE(dialog.surface(), nullptr);
    EXPECT_EQ(dialog.surface()->width(), dialogWidth) << windowWidth;
    EXPECT_EQ(dialog.keyed(QStringLiteral("change_password_title"))->font().pixelSize(), titleSize) << windowWidth;
    dialog.tap("change_password_cancel");
    test::waitFor(std::move(flow));
  }
}

TEST_F(ChangePasswordDialogTest, Screenshots) {
  const struct {
    const char* name;
    bool light;
    const char* language;
  } looks[] = {{"light", true, "en_US"}, {"dark", false, "en_US"}, {"arabic", true, "ar_EG"}};
  failure = std::make_exception_ptr(AppException("Exception: wrong password"));
  for (const auto& look : looks) {
    test::applyBuiltInTheme(look.light);
    QCoro::Task<void> flow = open(look.language);
    // A refused change, then a confirmation that no longer matches.
    dialog.fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
    dialog.tap("change_password_submit");
    test::drainEvents();
    test::typeText(dialog.input(2), QStringLiteral("x"));
    // This submit stops at the field check, since the confirmation has an extra "x", so the
    // picture shows a message under a field.
    dialog.tap("change_password_submit");
    dialog.tap("auth_password_visibility");
    test::saveScreenshot(dialog.surface()->window(), QStringLiteral("change_password_%1").arg(QString::fromLatin1(look.name)));
    dialog.tap("change_password_cancel");
    test::waitFor(std::move(flow));
  }
}

}  // namespace
}  // namespace kq
