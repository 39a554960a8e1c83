// The password change dialog offscreen over a real window, typed into like a user and found by its
// element keys: the field checks, the failure box with its diagnostic line, and, against the local
// test panel with the stand-in core, the change with its success notice, and a change left running
// by a closed dialog; screenshots of the light, dark and Arabic dialog.
#include "client/account/ui/change_password_dialog.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "client/account/relogin_credential_store.h"
#include "client/account/remembered_credentials_store.h"
#include "client/account/session_data_cache.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/ui/app_toast.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/shell/ui/controls/feedback_toast.h"
#include "client/shell/ui/controls/motion_preference.h"
#include "client/shell/ui/screens/auth_form_blocks.h"
#include "client/shell/ui/screens/testing/screen_shots.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using AuthApi::PasswordChangeOutcome;
using json = nlohmann::ordered_json;

const char* const kFields[] = {"change_password_current", "change_password_new", "change_password_confirm"};

class ChangePasswordDialogTest : public testing::Test {
 protected:
  ChangePasswordDialogTest() {
    installFeedbackToasts();
    MotionPreference::instance().setReduced(true);
    test::applyBuiltInTheme(true);
    window.resize(900, 700);
    window.show();
  }
  ~ChangePasswordDialogTest() override {
    delete currentAppToast();
    if (auto* dialog = surface()) dialog->window()->deleteLater();
    MotionPreference::instance().setReduced(false);
    test::drainEvents();
  }

  // The profile's flow over the window; `submit` sends the change.
  QCoro::Task<void> open(ChangePasswordSubmit submit, const char* language = "en_US") {
    test::setLanguage(&window, language);
    QCoro::Task<void> running = runPasswordChange(&window, std::move(submit));
    test::drainEvents();
    return running;
  }
  // Records what it was asked to send; fails with `failure` when one is set, waits for `hold` when
  // one is set.
  ChangePasswordSubmit scripted() {
    return [this](std::string current, std::string next) -> QCoro::Task<PasswordChangeOutcome> {
      sent.emplace_back(std::move(current), std::move(next));
      return answer();
    };
  }
  QCoro::Task<PasswordChangeOutcome> answer() {
    if (hold) {
      QCoro::Task<void> released = hold->future().get();
      co_await std::move(released);
    }
    if (failure) std::rethrow_exception(failure);
    co_return PasswordChangeOutcome::completed;
  }

  QWidget* surface() const { return window.findChild<QWidget*>(QStringLiteral("change_password_dialog_surface")); }
  template <typename W = QWidget>
  W* keyed(const QString& key) const {
    QWidget* s = surface();
    return s ? s->findChild<W*>(key) : nullptr;
  }
  QLineEdit* input(int field) const {
    auto* f = keyed<AuthTextField>(QString::fromLatin1(kFields[field]) + QStringLiteral("_field"));
    return f ? f->input() : nullptr;
  }
  void fill(const QString& current, const QString& next, const QString& confirmation) {
    const QString texts[] = {current, next, confirmation};
    for (int field = 0; field < 3; ++field) {
      ASSERT_NE(input(field), nullptr) << kFields[field];
      test::typeText(input(field), texts[field]);
    }
  }
  // The messages under the three fields; empty where none shows.
  std::vector<QString> messages() const {
    std::vector<QString> shown;
    for (const char* field : kFields) {
      auto* label = keyed<QLabel>(QString::fromLatin1(field) + QStringLiteral("_message"));
      shown.push_back(label && label->isVisible() ? label->text() : QString());
    }
    return shown;
  }
  QString errorText() const {
    auto* box = keyed(QStringLiteral("change_password_error"));
    return box && box->isVisible() ? keyed<QLabel>(QStringLiteral("change_password_error_text"))->text() : QString();
  }
  void tap(const char* key) {
    QWidget* w = keyed(QString::fromLatin1(key));
    ASSERT_NE(w, nullptr) << key;
    test::tapWidget(w);
    test::drainEvents();
  }
  QString toast() const {
    auto* shown = dynamic_cast<FeedbackToast*>(currentAppToast());
    return shown ? shown->message() : QString();
  }

  QWidget window;
  std::vector<std::pair<std::string, std::string>> sent;
  std::exception_ptr failure;
  std::optional<Completer<void>> hold;
};

TEST_F(ChangePasswordDialogTest, TheFieldsAreCheckedTogetherOnlyWhenSubmitted) {
  const QString enter = QStringLiteral("Please enter password");
  const QString tooShort = QStringLiteral("Password must be at least 6 characters");
  const QString mismatch = QStringLiteral("Passwords do not match");
  struct Case {
    const char* name;
    QString current, next, confirmation;
    std::vector<QString> expected;  // under the three fields
  };
  const Case cases[] = {
      {"all empty", {}, {}, {}, {enter, enter, enter}},
      {"five characters", "secret-1", "abcde", "abcde", {{}, tooShort, {}}},
      {"one character off", "secret-1", "abcdef", "abcdeg", {{}, {}, mismatch}},
      {"two emoji are four code units", "secret-1", "😀😀", "😀😀", {{}, tooShort, {}}},
      {"no confirmation", "secret-1", "abcdef", {}, {{}, {}, enter}},
      {"six characters", "secret-1", "abcdef", "abcdef", {{}, {}, {}}},
      {"three emoji are six code units", "secret-1", "😀😀😀", "😀😀😀", {{}, {}, {}}},
      {"blanks kept and the same as the current one", " secret 1 ", " secret 1 ", " secret 1 ", {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    QCoro::Task<void> flow = open(scripted());
    fill(c.current, c.next, c.confirmation);
    EXPECT_EQ(messages(), (std::vector<QString>{{}, {}, {}})) << "nothing is checked while typing";
    tap("change_password_submit");
    EXPECT_EQ(messages(), c.expected);
    const bool valid = c.expected == std::vector<QString>{{}, {}, {}};
    if (valid) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], std::make_pair(c.current.toStdString(), c.next.toStdString()));
      test::waitFor(std::move(flow));
      EXPECT_EQ(surface(), nullptr);
      continue;
    }
    EXPECT_TRUE(sent.empty());
    // The messages stay while the user types on, until the next submit.
    test::typeText(input(0), QStringLiteral("x"));
    EXPECT_EQ(messages(), c.expected);
    tap("change_password_cancel");
    test::waitFor(std::move(flow));
    EXPECT_EQ(surface(), nullptr);
  }
  EXPECT_EQ(toast(), QStringLiteral("Success"));
}

TEST_F(ChangePasswordDialogTest, AFailureKeepsTheDialogOpenWithItsTextAndOneDiagnosticLine) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* language;
    QString startsWith;  // the whole text when `exact`
    bool exact;
  };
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
    hold.emplace();
    QCoro::Task<void> flow = open(scripted(), c.language);
    fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
    tap("change_password_submit");
    // While it is sent: one change at a time, the spinner in the label's place.
    auto* submit = keyed<QPushButton>(QStringLiteral("change_password_submit"));
    EXPECT_FALSE(submit->isEnabled());
    EXPECT_TRUE(submit->text().isEmpty());
    EXPECT_TRUE(keyed(QStringLiteral("change_password_progress"))->isVisible());
    hold->complete();
    test::drainEvents();

    ASSERT_NE(surface(), nullptr) << "still open";
    const QString shown = errorText();
    if (c.exact) EXPECT_EQ(shown, c.startsWith);
    else EXPECT_TRUE(shown.startsWith(c.startsWith)) << shown.toStdString();
    EXPECT_EQ(shown.count(c.language[0] == 'z' ? QStringLiteral("诊断码") : QStringLiteral("Diagnostic code")), 1);
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_EQ(input(1)->text(), QStringLiteral("secret-2")) << "the fields keep their contents";
    tap("change_password_close");
    test::waitFor(std::move(flow));
  }
  EXPECT_EQ(toast(), QString()) << "closed without a result";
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
    QCoro::Task<void> flow = open(scripted(), look.language);
    // A refused change, then a confirmation that no longer matches.
    fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
    tap("change_password_submit");
    test::drainEvents();
    test::typeText(input(2), QStringLiteral("x"));
    tap("change_password_submit");
    tap("auth_password_visibility");
    test::saveScreenshot(surface()->window(), QStringLiteral("change_password_%1").arg(QString::fromLatin1(look.name)));
    tap("change_password_cancel");
    test::waitFor(std::move(flow));
  }
}

const char* const kDevice = "device-password-ui-01";
const char* const kEmail = "ada@example.test";

// The dialog over the real change: the test panel, the action client and the mutation sender, and
// the stores a signed-in device keeps the old password in.
class ChangePasswordFlowTest : public ChangePasswordDialogTest {
 protected:
  ChangePasswordFlowTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    test::waitFor(standIn.core().initialize());
    client.signIn(kEmail, "secret-1");
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.session.generation = cache.generation();
  }
  ChangePasswordSubmit real() {
    return [this](std::string current, std::string next) {
      return AuthApi::changePassword({client.actions, cache, remembered, relogin}, std::move(current), std::move(next));
    };
  }
  std::optional<RememberedCredentials> rememberedNow() { return test::waitFor(remembered.load()); }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kDevice};
  SessionDataCache cache{clock};
  test::StoreProcess account{dir.file("account_preferences.json"), clock, test::ScriptedMachine::ok()};
  RememberedCredentialsStore remembered{account.prefs, *account.store};
  ReloginCredentialStore relogin{*account.store, clock};
};

TEST_F(ChangePasswordFlowTest, TheChangeClosesWithTheSuccessNoticeAndAClosedDialogLetsItFinishUnseen) {
  test::waitFor(remembered.save(kEmail, "secret-1", true));
  QCoro::Task<void> flow = open(real());
  fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
  tap("change_password_submit");
  test::waitFor(std::move(flow));
  EXPECT_EQ(surface(), nullptr);
  EXPECT_EQ(toast(), QStringLiteral("Success"));
  EXPECT_EQ(rememberedNow(), (RememberedCredentials{kEmail, std::nullopt}));
  delete currentAppToast();

  // Closed while the panel holds the request: the change and its follow-up still complete.
  const std::string passwords[] = {"secret-2", "secret-3", "secret-4"};
  int step = 0;
  for (const char* closer : {"change_password_cancel", "change_password_close"}) {
    SCOPED_TRACE(closer);
    const std::string& current = passwords[step];
    const std::string& next = passwords[++step];
    test::waitFor(remembered.save(kEmail, current, true));
    const std::size_t before = test::entriesOfAction(panel, "user.change_pwd").size();
    panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.change_pwd"}});
    QCoro::Task<void> closing = open(real());
    fill(QString::fromStdString(current), QString::fromStdString(next), QString::fromStdString(next));
    tap("change_password_submit");
    ASSERT_TRUE(test::waitUntil([this] { return panel.controlGet("/faults/held")["held"] == 1; }));
    tap(closer);
    test::waitFor(std::move(closing));
    EXPECT_EQ(surface(), nullptr);
    panel.control("/faults/release");
    // Settled once the remembered password is gone.
    ASSERT_TRUE(test::waitUntil([&] { return client.journal.pending(panel.airportId(), kDevice) == 0; }));
    EXPECT_EQ(rememberedNow(), (RememberedCredentials{kEmail, std::nullopt}));
    const std::vector<json> sentNow = test::entriesOfAction(panel, "user.change_pwd");
    ASSERT_EQ(sentNow.size(), before + 1);
    EXPECT_EQ(sentNow.back()["answer"]["c"], 0);
    EXPECT_EQ(toast(), QString()) << "no notice for a closed dialog";
  }
}

}  // namespace
}  // namespace kq
