// The sign-in screen offscreen, found by its element keys: the form per airport feature and panel
// capability, the submit checks, the code cooldown on the fake clock, the remembered account over a
// real store (a failing write included), a real sign-in against the local test panel, and
// screenshots of the three modes.
#include "client/account/ui/auth_screen.h"

#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <qcoro/qcorotimer.h>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "client/account/session/auth_form_actions.h"
#include "client/account/session/remembered_credentials_store.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/ui/app_toast.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/screens/auth_form_blocks.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Records every call; a call fails with `failure` when one is set.
class FakeActions : public AuthFormActions {
 public:
  // The call is logged before the wait, so a test can count a call that is still held or that
  // fails afterwards.
  QCoro::Task<void> signIn(std::string email, std::string password) override {
    calls.push_back({"login", {{"e", email}, {"k", password}}});
    co_await finish();
  }
  QCoro::Task<void> registerAccount(std::string email, std::string password, std::optional<std::string> code,
                                    std::optional<std::string> invite) override {
    // The two optional values get a key only when they were passed, so comparing the whole object
    // also proves that a value was left out. ordered_json compares objects in insertion order too:
    // a literal in a test has to list e, k, ic, ec in that order, without the missing ones.
    json p{{"e", email}, {"k", password}};
    if (invite) p["ic"] = *invite;
    if (code) p["ec"] = *code;
    calls.push_back({"register", p});
    co_await finish();
  }
  QCoro::Task<void> sendVerifyCode(std::string email) override {
    calls.push_back({"send", {{"e", email}}});
    co_await finish();
  }
  QCoro::Task<void> forgotPassword(std::string email, std::optional<std::string> code,
                                   std::optional<std::string> newPassword) override {
    // The same request serves both reset forms: without codes it carries the address alone, with
    // codes also ec and k.
    json p{{"e", email}};
    if (code) p["ec"] = *code;
    if (newPassword) p["k"] = *newPassword;
    calls.push_back({"forget", p});
    co_await finish();
  }
  // Ends a fake call the way a network answer would. With hold set, the caller stays suspended
  // until the test completes it; otherwise a real 1 ms timer makes the caller suspend, so the
  // answer never arrives inside the tap itself. The failure is looked at after the wait, which
  // means it may be set or cleared while the call is pending.
  QCoro::Task<void> finish() {
    if (hold) {
      QCoro::Task<void> released = hold->future().get();
      co_await std::move(released);
    } else {
      co_await QCoro::sleepFor(1ms);
    }
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<std::pair<std::string, json>> calls;
  std::exception_ptr failure;
  std::optional<Completer<void>> hold;  // set: every call waits for it
};

// Builds a configuration from a few flags and gives the missing ones a fixed default: registration
// and invites on, the other three off. So {"email_verify", true} alone describes an airport with
// open registration, an invite field and e-mail codes.
AuthScreenAirport airport(const json& features, std::string name = "Aurora") {
  AuthScreenAirport config;
  config.enableRegister = features.value("enable_register", true);
  config.enableInvite = features.value("enable_invite", true);
  config.emailVerify = features.value("email_verify", false);
  config.recaptchaEnable = features.value("recaptcha_enable", false);
  config.sendVerify = features.value("send_verify", false);
  config.appName = std::move(name);
  return config;
}

// Keeps one screen at a time over fake actions, a fake clock and a real credentials store in a
// temporary directory. A test changes config, capabilities or the two observables, and the screen
// sees them through callbacks and pointers into this fixture. The screen must therefore go before
// the other members do, which both the destructor and the declaration order ensure.
class AuthScreenTest : public testing::Test {
 protected:
  AuthScreenTest() {
    installFeedbackToasts();
    // This setting belongs to the process, not to the screen, so the destructor switches it back
    // for the tests that follow.
    MotionPreference::instance().setReduced(true);
    test::applyBuiltInTheme(true);
  }
  ~AuthScreenTest() override {
    // Deleting is harmless when no toast is up, since the pointer is then null.
    delete currentAppToast();
    // Destroyed by hand while the callbacks' targets still exist; events left over are then
    // drained before the members go.
    screen.reset();
    MotionPreference::instance().setReduced(false);
    test::drainEvents();
  }

  // Makes the QR panel the screen shows; none offers no QR sign-in.
  std::function<QWidget*(std::function<void()>, std::function<void()>)> qrPanel;

  // The airport and capability callbacks read the fixture at every call, so a test can change
  // those values under an open screen. The QR panel maker is different: it is copied here, and
  // setting qrPanel has no effect on a screen that is already open.
  AuthScreenParts parts(AuthFormActions& with) {
    AuthScreenParts p{with, remembered, clock};
    p.airportConfig = [this] { return config; };
    p.followAirport = [this](std::function<void()> changed) {
      // The screen's own callback is kept, so that calling airportChanged() plays the part of the
      // airport service reporting a new configuration.
      airportChanged = std::move(changed);
      return Subscription([this] { airportChanged = nullptr; });
    };
    p.hasCapability = [this](std::string_view name) { return capabilities.value(std::string(name), false); };
    p.deviceRemoved = &deviceRemoved;
    p.sessionEnded = &sessionEnded;
    p.desktopQrPanel = qrPanel;
    return p;
  }
  // Builds and shows a screen, by default over the recording actions, and returns after the
  // remembered account has been read. Without that wait the stored address could still arrive
  // after a test had begun typing. A screen that is already open is destroyed only once its
  // successor has been constructed.
  AuthScreen& open(AuthFormActions* with = nullptr, const char* language = "en_US") {
    screen = std::make_unique<AuthScreen>(parts(with ? *with : actions), [this] { ++completions; });
    test::setLanguage(screen.get(), language);
    screen->resize(720, 1000);
    screen->show();
    test::waitFor(screen->rememberedLoaded());
    test::drainEvents();
    return *screen;
  }
  // Looks a widget up by its Qt object name and its class, and gives null when either does not
  // match. A null result for a specific class therefore doesn't prove that the name is absent;
  // has() asks for any QWidget.
  template <typename W = QWidget>
  W* keyed(const char* key) const {
    return screen->findChild<W*>(QString::fromLatin1(key));
  }
  bool has(const char* key) const { return keyed(key) != nullptr; }
  // Replaces the whole text rather than adding to it, so typing twice leaves the second value. A
  // failed ASSERT leaves this helper alone, and the calling test runs on.
  void type(const char* field, const QString& text) {
    auto* f = keyed<AuthTextField>(field);
    ASSERT_NE(f, nullptr) << field;
    f->input()->setText(text);
  }
  std::string fieldText(const char* field) const { return keyed<AuthTextField>(field)->input()->text().toStdString(); }
  // Chooses how to press by what the key names. A QPushButton gets click(), which Qt ignores on a
  // disabled button, so a test can press one and check that nothing happens. A widget with an
  // auth_submit_pressable inside is tapped on that child, and anything else is tapped directly.
  void tap(const char* key) {
    QWidget* w = keyed(key);
    ASSERT_NE(w, nullptr) << key;
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      button->click();
    } else if (auto* pressable = w->findChild<QWidget*>(QStringLiteral("auth_submit_pressable"))) {
      test::tapWidget(pressable);
    } else {
      test::tapWidget(w);
    }
    test::drainEvents();
  }
  // Until the screen has nothing running.
  void settle() {
    // Each round delivers pending events first and moves the fake clock by 100 ms only if the
    // screen is still busy. Waits on either the fake or the real clock can so come to an end. An
    // idle screen costs no fake time, which is why the cooldown test can expect the full 60s
    // directly after settling.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          test::drainEvents();
          if (!screen->busy()) return true;
          clock.advance(100ms);
          return false;
        },
        60s));
  }
  // Not for a call held by actions.hold: the screen would stay busy until the wait gives up. Such
  // tests tap the button, complete the hold and then settle.
  void submit() {
    tap("auth_submit_button");
    settle();
  }
  // No message and an empty message both read as "".
  std::string message() const { return screen->message().value_or(""); }
  std::string codeButton() const { return keyed<QPushButton>("auth_send_code_button")->text().toStdString(); }

  // Declaration order matters from here on: the preferences file lies in dir, process is built on
  // that file and the clock, and remembered is built on process. Destruction runs the other way
  // round.
  test::TempDir dir;
  std::filesystem::path prefsFile = dir.file("shared_preferences.json");
  test::FakeClock clock;
  // Outlives the single screens of a test, so what one screen stored is there for the next one to
  // read.
  test::StoreProcess process{prefsFile, clock, test::ScriptedMachine::ok()};
  RememberedCredentialsStore remembered{process.prefs, *process.store};
  FakeActions actions;
  // Empty stands for an airport whose configuration has not been loaded, which is how a test
  // starts.
  std::optional<AuthScreenAirport> config;
  json capabilities = json::object();
  std::function<void()> airportChanged;
  ObservableValue<bool> deviceRemoved{false};
  ObservableValue<std::optional<std::string>> sessionEnded;
  // Counts success callbacks over the whole test; opening another screen does not set it back.
  int completions = 0;
  std::unique_ptr<AuthScreen> screen;
};

TEST_F(AuthScreenTest, FieldsFollowTheAirportAndThePanelCapabilities) {
  // Each row opens its own screen. The keys in shown must exist and those in absent must not, so a
  // row names just the widgets that its flags decide.
  const struct {
    const char* name;
    std::optional<json> features;  // none: no configuration loaded
    json caps;
    AuthMode mode;
    std::vector<const char*> shown, absent;
  } cases[] = {
      {"defaults, login", std::nullopt, json::object(), AuthMode::login,
       {"auth_tab_login", "auth_tab_register", "auth_email_field", "auth_password_field", "auth_remember_row"},
       {"auth_forgot_password_button", "auth_code_field"}},
      {"registration off", json{{"enable_register", false}}, json::object(), AuthMode::login,
       {"auth_tab_login"}, {"auth_tab_register"}},
      {"forget capability", std::nullopt, json{{"forget_password", true}}, AuthMode::login,
       {"auth_forgot_password_button"}, {}},
      {"airport sends codes", json{{"send_verify", true}}, json::object(), AuthMode::login,
       {"auth_forgot_password_button"}, {}},
      {"register defaults", std::nullopt, json::object(), AuthMode::register_,
       {"auth_invite_field", "auth_register_password_field"}, {"auth_code_field", "auth_register_closed"}},
      {"register with e-mail code", json{{"email_verify", true}, {"enable_invite", false}}, json::object(),
       AuthMode::register_, {"auth_code_field", "auth_send_code_button"}, {"auth_invite_field"}},
      {"register with reCAPTCHA", json{{"recaptcha_enable", true}, {"email_verify", true}}, json::object(),
       AuthMode::register_, {"auth_register_closed"},
       {"auth_invite_field", "auth_code_field", "auth_register_password_field"}},
      {"reset without codes", std::nullopt, json{{"forget_password", true}}, AuthMode::reset,
       {"auth_email_field", "auth_back_to_login_button"}, {"auth_code_field", "auth_new_password_field"}},
      {"reset with codes", std::nullopt, json{{"forget_password", true}, {"send_verify", true}}, AuthMode::reset,
       {"auth_code_field", "auth_new_password_field"}, {"auth_password_field"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first, so that a row without features does not inherit the configuration of the row
    // before it.
    config.reset();
    if (c.features) config = airport(*c.features);
    capabilities = c.caps;
    open();
    screen->switchMode(c.mode);
    test::drainEvents();
    for (const char* key : c.shown) EXPECT_TRUE(has(key)) << key;
    for (const char* key : c.absent) EXPECT_FALSE(has(key)) << key;
    // The title shows whose name is used: the airport's once a configuration is loaded, the
    // built-in one until then.
    EXPECT_EQ(keyed<QLabel>("auth_app_title")->text().toStdString(), c.features ? "Aurora" : "bramo");
    // The one row with reCAPTCHA is a registration: it expects the closed notice in place of the
    // fields, although e-mail codes are on as well, and a submit button that cannot be pressed.
    const bool recaptcha = c.features && c.features->value("recaptcha_enable", false);
    EXPECT_EQ(keyed<AuthSubmitButton>("auth_submit_button")->isActive(), !recaptcha);
  }
  // Opening the screen and changing modes must not send anything by itself.
  EXPECT_TRUE(actions.calls.empty());
}

TEST_F(AuthScreenTest, TheQrButtonSwapsTheFormForOneQrPanelUntilItsBackButton) {
  open();
  EXPECT_FALSE(has("auth_qr_login_button"));  // no QR sign-in without a panel to show

  int made = 0;
  std::function<void()> back, signedIn;
  // Stands in for the real panel and keeps the two callbacks it was given, so the test can report
  // a sign-in or a press of Back itself.
  qrPanel = [&](std::function<void()> onBack, std::function<void()> onLoginSuccess) {
    ++made;
    back = std::move(onBack);
    signedIn = std::move(onLoginSuccess);
    auto* panel = new QWidget();
    panel->setObjectName(QStringLiteral("auth_desktop_qr_panel"));
    return panel;
  };
  // Needed because open() destroys a living screen after building the new one. The old
  // subscription would then end last and clear airportChanged, which this test calls further down.
  screen.reset();  // its airport subscription goes with it
  open();
  tap("auth_qr_login_button");
  EXPECT_TRUE(screen->desktopQrShown());
  EXPECT_TRUE(has("auth_desktop_qr_panel"));
  EXPECT_FALSE(has("auth_submit_button"));
  airportChanged();  // a rebuild keeps the running panel
  test::drainEvents();
  EXPECT_EQ(made, 1);

  // A sign-in from the panel counts as a completion like one from the form, with no call on the
  // form's actions.
  signedIn();
  EXPECT_EQ(completions, 1);
  // Going back removes the panel and brings the form's QR button back, without a second panel
  // being made.
  back();
  test::drainEvents();
  EXPECT_FALSE(screen->desktopQrShown());
  EXPECT_FALSE(has("auth_desktop_qr_panel"));
  EXPECT_TRUE(has("auth_qr_login_button"));
  screen->switchMode(AuthMode::register_);
  EXPECT_FALSE(has("auth_qr_login_button"));
}

// Covers both ways out of a closed registration: the screen leaves the mode when the airport turns
// it off, and it refuses to enter the mode afterwards.
TEST_F(AuthScreenTest, RegistrationSwitchedOffWhileShownFallsBackToLogin) {
  open();
  screen->switchMode(AuthMode::register_);
  ASSERT_EQ(screen->mode(), AuthMode::register_);
  config = airport({{"enable_register", false}});
  airportChanged();
  // The change of mode may take another turn of the event loop, so it is waited for instead of
  // being read at once.
  EXPECT_TRUE(test::waitUntil([&] { return screen->mode() == AuthMode::login; }));
  EXPECT_FALSE(has("auth_tab_register"));
  screen->switchMode(AuthMode::register_);
  EXPECT_EQ(screen->mode(), AuthMode::login);
}

TEST_F(AuthScreenTest, SubmitChecksTheFormBeforeAnyRequest) {
  config = airport({{"email_verify", true}});
  open();
  // The checks run in order and the first one that fails gives the message: here address and
  // password are both missing and the address is named.
  submit();
  EXPECT_EQ(message(), "Please enter your email address first.");
  // The blanks are deliberate; the request checked at the end carries the address without them.
  type("auth_email_field", QStringLiteral("  ada@example.test "));
  submit();
  EXPECT_EQ(message(), "Please enter password");
  // The address is not typed again. The request below shows that it carries over from the login
  // form, while registration takes its password from a field of its own.
  screen->switchMode(AuthMode::register_);
  type("auth_register_password_field", QStringLiteral("secret-1"));
  submit();
  EXPECT_EQ(message(), "Please enter the verification code sent to your email.");
  // None of the three refused submits may have reached the actions.
  EXPECT_TRUE(actions.calls.empty());

  // Register sends what was typed, the invite code only when it is more than blanks.
  type("auth_code_field", QStringLiteral(" 123456 "));
  type("auth_invite_field", QStringLiteral("   "));
  submit();
  ASSERT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(actions.calls[0].first, "register");
  // The blank invite has left no ic key, and the code has lost the blanks around it.
  EXPECT_EQ(actions.calls[0].second, (json{{"e", "ada@example.test"}, {"k", "secret-1"}, {"ec", "123456"}}));
  EXPECT_EQ(completions, 1);
}

TEST_F(AuthScreenTest, ARunningSubmitIgnoresMorePressesAndAFailureShowsItsDiagnostics) {
  open();
  type("auth_email_field", QStringLiteral("ada@example.test"));
  type("auth_password_field", QStringLiteral("secret-1"));
  // Set before the press, but thrown only when the held call is released, so the busy state can be
  // looked at in between.
  actions.failure = std::make_exception_ptr(StateError("panel said no"));
  actions.hold.emplace();
  tap("auth_submit_button");
  EXPECT_TRUE(screen->loading());
  EXPECT_FALSE(keyed<AuthSubmitButton>("auth_submit_button")->isActive());
  EXPECT_TRUE(has("auth_submit_progress"));
  // Two further attempts while the first call is held, one through the button and one straight
  // through submit(). The count of one below shows that the screen itself refuses the second kind,
  // not just the inactive button.
  tap("auth_submit_button");
  screen->submit();
  actions.hold->complete();
  settle();
  EXPECT_EQ(actions.calls.size(), 1u);
  EXPECT_EQ(completions, 0);
  EXPECT_NE(message().find("Diagnostic code"), std::string::npos) << message();
  // The typed password must not turn up in the text shown to the user.
  EXPECT_EQ(message().find("secret-1"), std::string::npos);
  ASSERT_TRUE(has("auth_error_copy"));
  tap("auth_error_copy");
  // The "-" makes a missing detail fail here; with an empty fallback it would match an empty
  // clipboard.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), screen->messageDetail().value_or("-"));
  // After a failure the form can be sent again.
  EXPECT_TRUE(keyed<AuthSubmitButton>("auth_submit_button")->isActive());
}

TEST_F(AuthScreenTest, AnAnswerAfterTheScreenClosedChangesNothing) {
  // Runs once for each kind of late answer, since success and failure take different ways through
  // the screen.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "success");
    open();
    type("auth_email_field", QStringLiteral("ada@example.test"));
    type("auth_password_field", QStringLiteral("secret-1"));
    actions.hold.emplace();
    // Assigned in both rounds, so neither depends on what the round before left behind.
    actions.failure = fails ? std::make_exception_ptr(StateError("late")) : nullptr;
    tap("auth_submit_button");
    ASSERT_TRUE(screen->loading());
    // The screen goes while its call is still suspended; the actions belong to the fixture and
    // stay, so the call can be completed afterwards.
    screen.reset();
    actions.hold->complete();
    // Nothing visible marks the end of an ignored answer, so a few rounds of events and 500 ms of
    // fake time give it the chance to do harm before the checks.
    for (int i = 0; i < 5; ++i) {
      clock.advance(100ms);
      test::drainEvents();
    }
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(process.prefs.getBool("remember_me").value_or(false), false);
  }
}

TEST_F(AuthScreenTest, TheCodeButtonCoolsDownForSixtySecondsAfterASend) {
  config = airport({{"email_verify", true}});
  open();
  screen->switchMode(AuthMode::register_);
  // An address of nothing but blanks counts as missing. The field is empty afterwards, so the
  // screen writes the trimmed address back.
  type("auth_email_field", QStringLiteral("   "));
  tap("auth_send_code_button");
  EXPECT_EQ(message(), "Please enter your email address first.");
  EXPECT_EQ(fieldText("auth_email_field"), "");
  EXPECT_TRUE(actions.calls.empty());

  // A failed send leaves the button ready.
  type("auth_email_field", QStringLiteral("  ada@example.test "));
  actions.failure = std::make_exception_ptr(StateError("no mail today"));
  tap("auth_send_code_button");
  // Read before settle(): the address is already trimmed in the field while the send is still
  // running.
  EXPECT_EQ(fieldText("auth_email_field"), "ada@example.test");
  settle();
  // The cooldown must depend on the send's success, or a user whose mail failed would have to wait
  // before trying again.
  EXPECT_EQ(screen->cooldownSeconds(), 0);
  EXPECT_TRUE(keyed<QPushButton>("auth_send_code_button")->isEnabled());
  EXPECT_NE(message().find("Diagnostic code"), std::string::npos);

  actions.failure = nullptr;
  tap("auth_send_code_button");
  settle();
  // Entry 0 is the failed send from above and entry 1 the one that succeeded; the blank address
  // added none.
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_EQ(actions.calls[1].second, (json{{"e", "ada@example.test"}}));
  EXPECT_EQ(message(), "Verification code sent — check your inbox.");
  EXPECT_EQ(codeButton(), "60s");
  EXPECT_FALSE(keyed<QPushButton>("auth_send_code_button")->isEnabled());
  // Pressed during the cooldown: the number of calls stays at two.
  tap("auth_send_code_button");
  EXPECT_EQ(actions.calls.size(), 2u);
  // Of the 60 seconds 59 pass here, leaving "1s"; the next second brings the count to zero, and
  // with it the label and the button return.
  clock.advance(59s);
  test::drainEvents();
  EXPECT_EQ(codeButton(), "1s");
  clock.advance(1s);
  test::drainEvents();
  EXPECT_EQ(codeButton(), "Send Code");
  EXPECT_TRUE(keyed<QPushButton>("auth_send_code_button")->isEnabled());
}

TEST_F(AuthScreenTest, ASignInRemembersTheAccountForTheNextVisit) {
  open();
  type("auth_email_field", QStringLiteral(" ada@example.test"));
  type("auth_password_field", QStringLiteral("secret-1"));
  // Ticks the box, which must start unticked for this to be a request to remember.
  tap("auth_remember_checkbox");
  submit();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(process.prefs.getBool("remember_me"), true);

  // A new screen over the same store: nothing is typed, so what stands in the fields has been read
  // back from storage.
  open();
  EXPECT_EQ(fieldText("auth_email_field"), "ada@example.test");
  EXPECT_EQ(fieldText("auth_password_field"), "secret-1");
  EXPECT_TRUE(keyed<QCheckBox>("auth_remember_checkbox")->isChecked());

  // Unchecked, the next sign-in forgets it.
  tap("auth_remember_checkbox");
  // The fields are still filled from the store, so this sign-in passes the checks without typing.
  submit();
  EXPECT_EQ(completions, 2);
  open();
  EXPECT_EQ(fieldText("auth_email_field"), "");
  EXPECT_FALSE(keyed<QCheckBox>("auth_remember_checkbox")->isChecked());
}

TEST_F(AuthScreenTest, ASignInWhoseAccountCannotBeRememberedStillCompletesWithAWarning) {
  open();
  type("auth_email_field", QStringLiteral("ada@example.test"));
  type("auth_password_field", QStringLiteral("secret-1"));
  tap("auth_remember_checkbox");
  test::LogCapture log;
  {
    // Limits the file to half its present size, or to one byte if there is none yet, so that
    // writing the preferences fails. A file of 400 bytes gets a cap of 200. The inner block ends
    // the cap right after the submit, before the checks run.
    const test::FileSizeCap cap(std::filesystem::exists(prefsFile) ? std::filesystem::file_size(prefsFile) / 2 : 1);
    submit();
  }
  // The sign-in itself has succeeded, so a failing store may cost the user a warning but not the
  // completion.
  EXPECT_EQ(completions, 1);
  auto* toast = dynamic_cast<FeedbackToast*>(currentAppToast());
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->message().toStdString(),
            "Signed in, but this device couldn't remember your account. Enter it again next time.");
  // The store still knows that its last write is open.
  EXPECT_TRUE(remembered.unsettled());
  // A failed write is a likely place for values to slip into a log, so every captured line is
  // searched for the password.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("secret-1"), std::string::npos) << line;
}

TEST_F(AuthScreenTest, NoticesFollowTheirSources) {
  // Set before the screen exists, so this covers a notice that is due at opening; the ones below
  // arrive while it is shown.
  sessionEnded.set(std::string());
  open();
  EXPECT_TRUE(has("auth_session_ended_notice"));
  // Both sources are now set. The removed device takes precedence and the notice about the ended
  // session gives way to it.
  deviceRemoved.set(true);
  test::drainEvents();
  EXPECT_TRUE(has("auth_device_removed_notice"));
  EXPECT_FALSE(has("auth_session_ended_notice"));
  deviceRemoved.set(false);
  sessionEnded.set(std::nullopt);
  test::drainEvents();
  EXPECT_FALSE(has("auth_device_removed_notice"));
  EXPECT_FALSE(has("auth_session_ended_notice"));
}

TEST_F(AuthScreenTest, SignsInAgainstTheTestPanel) {
  test::TestPanel panel;
  // The client and the cache run on the fake clock while the panel is built without it, so the
  // fake one is moved to the real time first.
  clock.setNow(std::chrono::system_clock::now());
  const json account = panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
  test::AuthClient client({panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("client.json"), clock);
  SessionDataCache cache(clock);
  // In the application the identity scope reads the cache's login generation.
  cache.setSessionEndHook([&] { client.identity.scope.loginGeneration_ = cache.generation() + 1; });
  std::vector<PasswordSignIn> handed;
  // The panel query is left empty and the fresh re-login is not given, so the sign-in below has to
  // work without either. The last part collects what would otherwise go to automatic re-login.
  AccountAuthActions real({client.lifecycle, client.config, cache, [&] { return panel.airportId(); }, {},
                           [&](PasswordSignIn c) { handed.push_back(std::move(c)); }});
  open(&real);

  type("auth_email_field", QStringLiteral("ada@example.test"));
  // The panel itself refuses this one, so the failure shown comes from a real answer and not from
  // a check in the form.
  type("auth_password_field", QStringLiteral("wrong"));
  submit();
  EXPECT_EQ(completions, 0);
  EXPECT_NE(message().find("Diagnostic code"), std::string::npos) << message();

  type("auth_password_field", QStringLiteral("secret-1"));
  submit();
  EXPECT_EQ(completions, 1) << message() << "\n" << screen->messageDetail().value_or("");
  ASSERT_TRUE(cache.userInfo());
  // The panel gives the id as a number and the cache keeps it as text, hence the conversion.
  EXPECT_EQ(cache.userId(), std::to_string(account["id"].get<int>()));
  const json bundle = *client.bundle();
  EXPECT_FALSE(bundle["session_token"].is_null());
  // One entry after two attempts: the refused one handed nothing over.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].email, "ada@example.test");
  EXPECT_EQ(handed[0].password, "secret-1");
  EXPECT_EQ(handed[0].sessionToken, bundle["session_token"]);
  EXPECT_TRUE(handed[0].stillCurrent());
  // A new generation in the cache makes the credentials handed over earlier out of date, so
  // whoever still holds them can tell before using them.
  cache.nextGeneration();
  EXPECT_FALSE(handed[0].stillCurrent());
}

TEST_F(AuthScreenTest, Screenshots) {
  // Three looks times three modes give nine pictures, from auth_login_light to auth_reset_arabic.
  // The test compares no pixels; it fails only if a form can't be built or filled.
  const struct {
    const char* name;
    bool light;
    const char* language;
  } looks[] = {{"light", true, "en_US"}, {"dark", false, "en_US"}, {"arabic", true, "ar_EG"}};
  // With both flags on, registration has its code row and the reset form its code and new password
  // fields.
  config = airport({{"email_verify", true}, {"send_verify", true}}, "Aurora");
  for (const auto& look : looks) {
    test::applyBuiltInTheme(look.light);
    for (const auto& [mode, name] : {std::pair{AuthMode::login, "login"}, std::pair{AuthMode::register_, "register"},
                                     std::pair{AuthMode::reset, "reset"}}) {
      // Puts the notice into the login pictures alone. It is set before open(), so it is part of
      // the first layout.
      if (mode == AuthMode::login) sessionEnded.set(std::string());
      else sessionEnded.set(std::nullopt);
      open(nullptr, look.language);
      screen->switchMode(mode);
      type("auth_email_field", QStringLiteral("ada@example.test"));
      test::drainEvents();
      test::saveScreenshot(screen.get(), QStringLiteral("auth_%1_%2").arg(QString::fromLatin1(name), QString::fromLatin1(look.name)));
    }
  }
}

}  // namespace
}  // namespace kq
