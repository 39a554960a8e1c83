#include "client/ui_kit/screens/startup_issue_screen.h"

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Result = StartupSignInResetResult;

// The flags of an issue record, named so the table reads as the issue it stands for.
enum Flag : unsigned {
  // One bit for each field, so flags combine with |: kAuth | kSignIn is 16 + 32 = 48 and sets
  // exactly those two fields. A new flag needs the next free power of two.
  kRunning = 1,
  kUnreachable = 2,
  kSlow = 4,
  kSkew = 8,
  kAuth = 16,
  kSignIn = 32,
  kRestart = 64,
  kHardwareId = 128,
};

// Turns a flag set into a record that offers all three actions, so a button missing from the
// content is due to the flags and not to an absent callback. busy and logoutPending stay false and
// autoRetryRunning stays null; tests that need them set them afterwards.
StartupIssueFields issue(unsigned flags, std::optional<int> code = std::nullopt) {
  StartupIssueFields f;
  // The masked value converts to bool, so any nonzero result counts as true: 128 & kHardwareId
  // gives 128, which is stored as true.
  f.stillRunning = flags & kRunning;
  f.serverUnreachable = flags & kUnreachable;
  f.serverSlow = flags & kSlow;
  f.clockSkew = flags & kSkew;
  f.authRejected = flags & kAuth;
  f.signInRejected = flags & kSignIn;
  f.restartAdvised = flags & kRestart;
  f.hardwareIdPending = flags & kHardwareId;
  f.code = code;
  f.onRetry = [] {};
  f.onWaiver = []() -> QCoro::Task<void> { co_return; };
  f.onReset = []() -> QCoro::Task<StartupSignInResetResult> { co_return StartupSignInResetResult::reset; };
  return f;
}

// Rows that combine flags pin the precedence. A running check outranks the pending identity, the
// clock and the refused sign-in; the pending identity outranks an unreachable server; the clock
// outranks a refused key. A pending identity takes the reset away even while the checks run, and
// the waiver then goes as well.
TEST(StartupIssueContent, TitleTextAndButtonsFollowTheFirstMatchingCase) {
  const struct {
    const char* name;
    StartupIssueFields fields;
    const char* title;
    const char* retry;
    bool waiver, reset;
  } cases[] = {
      {"identity", issue(kHardwareId), "Waiting for the device identity", "Retry", true, false},
      {"identity wins over the network", issue(kHardwareId | kUnreachable), "Waiting for the device identity", "Retry",
       true, false},
      {"identity while running", issue(kHardwareId | kRunning), "Environment checks are still running", "Check again",
       false, false},
      {"unreachable", issue(kUnreachable), "Couldn't reach the server", "Retry", false, true},
      {"unreachable while slow", issue(kUnreachable | kRunning | kSlow), "Still connecting to the server", "Retry", false,
       true},
      {"running", issue(kRunning), "Environment checks are still running", "Check again", false, true},
      {"running slow", issue(kRunning | kSlow), "Still connecting to the server", "Retry", false, true},
      {"clock", issue(kSkew | kAuth), "This computer's clock is off", "Retry", false, true},
      {"clock while running", issue(kSkew | kRunning), "Environment checks are still running", "Check again", false,
       true},
      {"sign-in refused", issue(kAuth | kSignIn, 401), "Sign in again", "Retry", false, true},
      {"sign-in refused while running", issue(kAuth | kSignIn | kRunning), "Environment checks are still running",
       "Check again", false, true},
      {"key refused", issue(kAuth, 1003), "The server didn't accept this device's key", "Retry", false, true},
      {"environment", issue(0), "Environment checks failed", "Check again", false, true},
      {"environment, restart", issue(kRestart), "Environment checks failed", "Check again", false, true},
  };
  // The rows share one loop body, so the name is streamed into each expectation to tell which row
  // failed.
  for (const auto& c : cases) {
    const StartupIssueContent content = StartupIssueScreen::content(c.fields, false);
    EXPECT_EQ(content.title, c.title) << c.name;
    EXPECT_EQ(content.retryLabel, std::optional<std::string>(c.retry)) << c.name;
    EXPECT_EQ(content.waiverShown, c.waiver) << c.name;
    EXPECT_EQ(content.resetShown, c.reset) << c.name;
  }
  // Without the actions there are no buttons.
  StartupIssueFields bare = issue(kHardwareId);
  // onReset stays set here, but a pending identity offers no reset anyway, so only the retry label
  // and the waiver are checked.
  bare.onRetry = nullptr;
  bare.onWaiver = nullptr;
  const StartupIssueContent content = StartupIssueScreen::content(bare, false);
  EXPECT_FALSE(content.retryLabel);
  EXPECT_FALSE(content.waiverShown);
}

// Compares the full wording, so any change to a text has to be made here too. The rows show what
// varies: code 1003 adds the advice about date and time, while 2006 or no code gives the plain
// retry advice, and without a code the whole bracketed part is left out. restartAdvised changes
// the advice of the general failure but not its title.
TEST(StartupIssueContent, ExplanationsCarryTheCodeAndTheRightAdvice) {
  const struct {
    StartupIssueFields fields;
    bool chinese;
    const char* title;
    const char* explanation;
  } cases[] = {
      {issue(kAuth, 1003), false, "The server didn't accept this device's key",
       "The server refused this device's security key request (code 1003); the sign-in saved on this device may no "
       "longer be valid. First make sure this computer's date, time and time zone are correct (turn on automatic "
       "time), then tap Retry. If it still fails, reset sign-in on this device and sign in again (orders and settings "
       "are kept)."},
      {issue(kAuth, 2006), false, "The server didn't accept this device's key",
       "The server refused this device's security key request (code 2006); the sign-in saved on this device may no "
       "longer be valid. You can tap Retry first. If it still fails, reset sign-in on this device and sign in again "
       "(orders and settings are kept)."},
      {issue(kAuth), false, "The server didn't accept this device's key",
       "The server refused this device's security key request; the sign-in saved on this device may no longer be "
       "valid. You can tap Retry first. If it still fails, reset sign-in on this device and sign in again (orders and "
       "settings are kept)."},
      {issue(kAuth, 1003), true, "服务器未接受本设备的密钥",
       "服务器拒绝了本设备的安全密钥请求（代码 1003），本设备保存的登录可能已失效。请先确认电脑的日期、时间和时区正确（建议开启自动同步时间），再点「重试」。如仍失败，请点「重置本设备的登录」后重新登录（订单与设置保留）。"},
      {issue(kAuth | kSignIn, 4011), false, "Sign in again",
       "The server no longer accepts the sign-in saved on this device (code 4011), and retrying can't fix it. Reset "
       "sign-in on this device, then sign in again (scanning the QR code works; orders and settings are kept)."},
      {issue(kAuth | kSignIn), true, "需要重新登录",
       "服务器不再接受本设备保存的登录凭据，重试也无法恢复。请点「重置本设备的登录」，然后重新登录（扫码登录即可，订单与设置保留）。"},
      {issue(kRestart), false, "Environment checks failed",
       "The app stopped before authentication to protect local configuration and network state. Quit the app "
       "completely and reopen it, or reset sign-in on this device."},
      {issue(0), true, "启动环境检测失败", "为保护本地配置与网络状态，应用没有继续启动。请重新启动应用后再试。"},
      {issue(kRunning), true, "环境检测仍在进行",
       "为避免配置迁移或系统路由恢复发生冲突，连接功能暂时保持关闭。请稍后重试。"},
      {issue(kSkew), true, "电脑时间不准确",
       "服务器发现本机时间与标准时间相差超过 5 分钟，因此暂时拒绝了请求。请在系统设置中开启「自动设置时间」和「自动设置时区」（或手动校准日期、时间和时区），然后点「重试」。无需重新登录。"},
  };
  for (const auto& c : cases) {
    const StartupIssueContent content = StartupIssueScreen::content(c.fields, c.chinese);
    EXPECT_EQ(content.title, c.title);
    EXPECT_EQ(content.explanation, c.explanation) << c.title;
  }
  // Comparing the optional directly with a text also fails when the label is absent. Running
  // checks are worded as checking again, an unreachable server as retrying.
  EXPECT_EQ(StartupIssueScreen::content(issue(kRunning), true).retryLabel, "重新检测");
  EXPECT_EQ(StartupIssueScreen::content(issue(kUnreachable), true).retryLabel, "重试");
}

// A window holding the screen as the gate does, with the gate's actions recorded.
class StartupIssueScreenTest : public ::testing::Test {
 public:
  // The window is wider than the 460 pixel limit on the column, so the limit and the centring have
  // a visible effect, and the zero margins leave the whole window to the screen.
  void SetUp() override {
    window.resize(720, 640);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  // The screen keeps a reference to the fake clock and becomes a child of the window. The window
  // is declared first and so destroyed last, after the clock; deleting the screen here keeps it
  // from outliving the clock. If a test has already deleted it, the QPointer is null and the
  // delete does nothing.
  void TearDown() override {
    delete screen;
    test::drainEvents();
  }

  // Overwrites the notifier and all three actions but keeps the flags, busy and logoutPending. A
  // test that wants its own onReset or notifier must therefore assign it after this call. The
  // lambdas capture the fixture, so the counters go up whichever screen holds the record.
  StartupIssueFields withActions(StartupIssueFields f) {
    f.autoRetryRunning = retrying;
    f.onRetry = [this] { ++retries; };
    f.onWaiver = [this]() -> QCoro::Task<void> {
      ++waivers;
      co_return;
    };
    f.onReset = [this]() -> QCoro::Task<StartupSignInResetResult> {
      ++resets;
      // Read when the action runs, so a test may choose the result at any time before it confirms
      // the reset.
      co_return resetResult;
    };
    return f;
  }
  // Replaces any earlier screen first, since two screens in one window would make lookups by key
  // ambiguous. The record passes through withActions here, so custom actions given to this method
  // are lost; install those later with setFields.
  StartupIssueScreen* open(StartupIssueFields f, const char* language = "en") {
    delete screen;
    screen = new StartupIssueScreen(withActions(std::move(f)), nullptr, clock);
    // The language is set on the finished screen, so the texts a test reads depend on the screen
    // responding to it after construction.
    test::setLanguage(screen, language);
    window.layout()->addWidget(screen);
    window.show();
    test::drainEvents();
    return screen;
  }
  // Searches all descendants of the window by object name and type. The result is null both when
  // the key is absent and when the widget has another type, so a label's key needs W = QLabel.
  template <typename W = QPushButton>
  W* keyed(const char* key) {
    return window.findChild<W*>(QString::fromLatin1(key));
  }
  // A closed dialog can still exist as a hidden child until it is deleted, so being found is not
  // enough: only a visible one counts as open. Null means that no confirmation is showing.
  AppDialog* dialog() {
    test::drainEvents();
    const auto dialogs = window.findChildren<AppDialog*>();
    for (AppDialog* d : dialogs) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  }
  void press(const char* key) {
    QPushButton* button = keyed(key);
    // A failed ASSERT leaves this helper only, not the calling test, which goes on with its next
    // line.
    ASSERT_NE(button, nullptr) << key;
    // click() does nothing on a disabled button, and it reaches an enabled one without a real
    // pointer, even when a dialog's barrier covers it.
    button->click();
    test::drainEvents();
  }

  QWidget window;
  test::FakeClock clock;
  std::shared_ptr<ObservableValue<bool>> retrying = std::make_shared<ObservableValue<bool>>(false);
  // Becomes null by itself when the screen is deleted, including by a test, which lets the close
  // cases check whether a screen is left.
  QPointer<StartupIssueScreen> screen;
  int retries = 0, waivers = 0, resets = 0;
  Result resetResult = Result::reset;
};

TEST_F(StartupIssueScreenTest, ShowsTheTextsAndButtonsByKey) {
  open(issue(kHardwareId));
  EXPECT_EQ(keyed<QLabel>("startup_issue_title")->text().toStdString(), "Waiting for the device identity");
  EXPECT_EQ(keyed("startup_issue_retry")->text().toStdString(), "Retry");
  EXPECT_NE(keyed("startup_issue_waiver"), nullptr);
  EXPECT_EQ(keyed("startup_issue_reset"), nullptr) << "no reset while the identity is pending";
  press("startup_issue_retry");
  EXPECT_EQ(retries, 1);

  // Rebuilt by the gate, busy: Retry spins and is disabled, the others are disabled.
  StartupIssueFields busy = withActions(issue(kUnreachable));
  busy.busy = true;
  screen->setFields(busy);
  test::drainEvents();
  // Looked up again after setFields, because buttons found before the rebuild may no longer be the
  // ones on the page.
  QPushButton* retry = keyed("startup_issue_retry");
  EXPECT_FALSE(retry->isEnabled());
  // While busy the label is empty because the spinner takes its place inside the button.
  EXPECT_TRUE(retry->text().isEmpty());
  EXPECT_NE(retry->findChild<BackgroundAwareSpinner*>(), nullptr);
  EXPECT_FALSE(keyed("startup_issue_reset")->isEnabled());
  EXPECT_EQ(keyed("startup_issue_waiver"), nullptr);
  EXPECT_TRUE(screen->isBusy());

  // The language follows the screen's locale.
  open(issue(kRunning), "zh_CN");
  EXPECT_EQ(keyed<QLabel>("startup_issue_title")->text().toStdString(), "环境检测仍在进行");
  EXPECT_EQ(keyed("startup_issue_retry")->text().toStdString(), "重新检测");
  EXPECT_EQ(keyed("startup_issue_reset")->text().toStdString(), "重置本设备的登录");
}

// A null key marks a result that shows no notice: a complete reset and one that was not needed
// stay silent, the other three explain themselves. Each row opens a new screen, so a notice from
// the previous row cannot satisfy the next.
TEST_F(StartupIssueScreenTest, ResetAsksFirstAndReportsItsResultForFourSeconds) {
  const struct {
    Result result;
    const char* key;
    const char* text;
  } cases[] = {
      {Result::reset, nullptr, nullptr},
      {Result::notNeeded, nullptr, nullptr},
      {Result::partlyReset, "startup_issue_reset_partial",
       "The sign-in on this device was reset, but some local records could not be cleared."},
      {Result::logoutPending, "startup_issue_reset_logout_pending",
       "A sign-out from this device hasn't reached the server yet, so nothing was changed. Check your network and try "
       "again."},
      {Result::failed, "startup_issue_reset_failed", "Couldn't reset the sign-in right now. Try again in a moment."},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(enumName(c.result));
    // Must be set before the confirm click below, since the action finishes during that click or
    // the drain after it.
    resetResult = c.result;
    resets = 0;
    open(issue(0));
    press("startup_issue_reset");
    AppDialog* shown = dialog();
    ASSERT_NE(shown, nullptr) << name;
    EXPECT_EQ(screen->openConfirmation(), StartupIssueScreen::Confirmation::reset);
    EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("startup_issue_dialog_title"))->text().toStdString(),
              "Reset sign-in on this device?");
    EXPECT_EQ(shown->findChild<QPushButton*>(QStringLiteral("startup_issue_dialog_cancel"))->text().toStdString(),
              "Cancel");
    shown->findChild<QPushButton*>(QStringLiteral("startup_issue_reset_confirm"))->click();
    test::drainEvents();
    EXPECT_EQ(resets, 1) << name;
    EXPECT_FALSE(screen->openConfirmation());
    QLabel* notice = c.key ? keyed<QLabel>(c.key) : nullptr;
    // Checks all three notice keys, so a silent result that showed the wrong notice would be
    // caught as well.
    if (!c.key) {
      for (const char* key : {"startup_issue_reset_partial", "startup_issue_reset_logout_pending", "startup_issue_reset_failed"})
        EXPECT_EQ(keyed<QLabel>(key), nullptr) << name;
      continue;
    }
    ASSERT_NE(notice, nullptr) << name;
    EXPECT_TRUE(notice->isVisible()) << name;
    EXPECT_EQ(notice->text().toStdString(), c.text);
    // The limits of kResultNoticeTime: at 3999 ms the notice still shows, and one more millisecond
    // makes 4000 and hides it. The same label pointer is read afterwards, so the notice has to be
    // hidden at that point, not deleted.
    clock.advance(std::chrono::milliseconds(3999));
    EXPECT_TRUE(notice->isVisible()) << name;
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(notice->isVisible()) << name;
  }
}

// The first argument is the pending sign-out, the second the language. With a pending sign-out the
// text gains a second paragraph after a blank line. The table then shows that cancelling and
// pressing outside the dialog both count as no, and only the confirm button runs the reset.
TEST_F(StartupIssueScreenTest, ConfirmationTextsAndAnswers) {
  EXPECT_EQ(StartupIssueScreen::resetConfirmationText(false, false),
            "This clears the sign-in on this device (orders and settings are kept); you will sign in again.");
  EXPECT_EQ(StartupIssueScreen::resetConfirmationText(true, true),
            "将清除本设备上的登录状态（订单与设置保留），需要重新登录。\n\n"
            "本设备上一次的退出登录尚未送达服务器，重置将放弃它：该登录在服务器上会保持有效，直到过期。");

  const struct {
    const char* name;
    std::function<void(AppDialog&)> answer;
    int resets;
  } answers[] = {
      {"cancel", [](AppDialog& d) { d.findChild<QPushButton*>(QStringLiteral("startup_issue_dialog_cancel"))->click(); }, 0},
      {"barrier",
       [this](AppDialog&) {
         // The barrier is looked up from the window, because it is not taken to be a child of the
         // dialog.
         QWidget* barrier = window.findChild<QWidget*>(QStringLiteral("app_dialog_barrier"));
         // The point (3, 3) lies in the barrier's corner, away from the dialog. sendEvent delivers
         // before it returns, so the event can live on the stack, and the press alone is enough to
         // close the dialog.
         QMouseEvent tap(QEvent::MouseButtonPress, QPointF(3, 3), barrier->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
         QCoreApplication::sendEvent(barrier, &tap);
       },
       0},
      {"confirm", [](AppDialog& d) { d.findChild<QPushButton*>(QStringLiteral("startup_issue_reset_confirm"))->click(); }, 1},
  };
  for (const auto& a : answers) {
    resets = 0;
    StartupIssueFields f = issue(0);
    // Set before open, which keeps it, so the dialog must show the longer text compared below.
    f.logoutPending = true;
    open(f);
    press("startup_issue_reset");
    AppDialog* shown = dialog();
    ASSERT_NE(shown, nullptr) << a.name;
    EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("startup_issue_dialog_message"))->text().toStdString(),
              StartupIssueScreen::resetConfirmationText(true, false));
    a.answer(*shown);
    test::drainEvents();
    EXPECT_EQ(resets, a.resets) << a.name;
    EXPECT_EQ(dialog(), nullptr) << a.name;
    EXPECT_FALSE(screen->openConfirmation()) << a.name;
  }

  // The waiver's confirmation runs the waiver while the identity is still awaited.
  open(issue(kHardwareId), "zh_CN");
  press("startup_issue_waiver");
  AppDialog* shown = dialog();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("startup_issue_dialog_title"))->text().toStdString(),
            "不使用设备标识继续？");
  shown->findChild<QPushButton*>(QStringLiteral("startup_issue_waiver_confirm"))->click();
  test::drainEvents();
  EXPECT_EQ(waivers, 1);
}

// Each row opens a confirmation, changes one thing around it and states whether the dialog
// survives. A rebuild alone does not close it: going from a general failure to an unreachable
// server still offers the reset, whereas a pending identity withdraws it.
TEST_F(StartupIssueScreenTest, AnOpenConfirmationClosesWhenItNoLongerApplies) {
  const struct {
    const char* name;
    unsigned flags;
    const char* button;
    std::function<void(StartupIssueScreenTest&)> change;
    bool kept;
  } cases[] = {
      {"automatic retry starts", 0, "startup_issue_reset", [](StartupIssueScreenTest& t) { t.retrying->set(true); }, false},
      {"busy starts", 0, "startup_issue_reset",
       [](StartupIssueScreenTest& t) {
         StartupIssueFields f = t.withActions(issue(0));
         f.busy = true;
         t.screen->setFields(f);
       },
       false},
      {"rebuilt, still offered", 0, "startup_issue_reset",
       [](StartupIssueScreenTest& t) { t.screen->setFields(t.withActions(issue(kUnreachable))); }, true},
      {"reset no longer offered", 0, "startup_issue_reset",
       [](StartupIssueScreenTest& t) { t.screen->setFields(t.withActions(issue(kHardwareId))); }, false},
      {"identity arrived", kHardwareId, "startup_issue_waiver",
       [](StartupIssueScreenTest& t) { t.screen->setFields(t.withActions(issue(0))); }, false},
      {"identity still awaited", kHardwareId, "startup_issue_waiver",
       [](StartupIssueScreenTest& t) { t.screen->setFields(t.withActions(issue(kHardwareId | kUnreachable))); }, true},
      {"another retry notifier, running", 0, "startup_issue_reset",
       [](StartupIssueScreenTest& t) {
         StartupIssueFields f = t.withActions(issue(0));
         // The new notifier is already true when it is handed over, so no change will be
         // announced. The screen has to read its current value as well as listen to it.
         f.autoRetryRunning = std::make_shared<ObservableValue<bool>>(true);
         t.screen->setFields(f);
       },
       false},
      {"the screen goes", 0, "startup_issue_reset", [](StartupIssueScreenTest& t) { delete t.screen; }, false},
  };
  for (const auto& c : cases) {
    // The first row leaves the shared notifier at true. Without this, the next press would open no
    // dialog and the assertion on it would fail.
    retrying->set(false);
    resets = waivers = 0;
    open(issue(c.flags));
    press(c.button);
    AppDialog* shown = dialog();
    ASSERT_NE(shown, nullptr) << c.name;
    // The change may delete the dialog, so a guarded pointer is needed; the raw one could dangle
    // by the time it is checked.
    QPointer<AppDialog> watched(shown);
    c.change(*this);
    test::drainEvents();
    // Deleted and merely hidden both count as closed.
    EXPECT_EQ(!watched.isNull() && watched->isVisible(), c.kept) << c.name;
    // Null in the row that deletes the screen, where there is nothing left to ask.
    if (screen) {
      EXPECT_EQ(screen->openConfirmation().has_value(), c.kept) << c.name;
    }
    if (!c.kept) {
      // Closing answers no, so neither action may have run. The sum covers both buttons without
      // telling the rows apart.
      EXPECT_EQ(resets + waivers, 0) << c.name;
      continue;
    }
    // What is kept still answers.
    const char* confirmKey = c.flags & kHardwareId ? "startup_issue_waiver_confirm" : "startup_issue_reset_confirm";
    // The key follows the button that was pressed: flags 128 choose the waiver, 0 the reset. One
    // click then brings the sum of the two counters from 0 to 1.
    watched->findChild<QPushButton*>(QString::fromLatin1(confirmKey))->click();
    test::drainEvents();
    EXPECT_EQ(resets + waivers, 1) << c.name;
  }
}

// An automatic retry blocks the confirmations but not the Retry button, which stays usable until
// the screen is busy. With two presses in a row, the second dialog replaces the first and only the
// second can start a reset.
TEST_F(StartupIssueScreenTest, PressesDuringAnAutomaticRetryDoNothingAndASecondPressReplacesTheFirst) {
  open(issue(0));
  retrying->set(true);
  press("startup_issue_reset");
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_FALSE(screen->openConfirmation());
  press("startup_issue_retry");
  EXPECT_EQ(retries, 1) << "Retry is disabled only while busy";

  retrying->set(false);
  press("startup_issue_reset");
  QPointer<AppDialog> first(dialog());
  ASSERT_FALSE(first.isNull());
  // The screen's button is still enabled behind the open dialog, and click() gets past the barrier
  // that would stop a mouse.
  press("startup_issue_reset");
  test::drainEvents();
  AppDialog* second = dialog();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first.isNull() || !first->isVisible());
  EXPECT_NE(second, first.data());
  second->findChild<QPushButton*>(QStringLiteral("startup_issue_reset_confirm"))->click();
  test::drainEvents();
  // Exactly one: the replaced confirmation ended with no, so its flow did not go on to the reset.
  EXPECT_EQ(resets, 1);
}

// Holds the reset open with a Completer, so the screen can be deleted between the start of the
// action and its result.
TEST_F(StartupIssueScreenTest, AResetResultAfterTheScreenWentShowsNothing) {
  Completer<StartupSignInResetResult> pending;
  open(issue(0));
  StartupIssueFields f = withActions(issue(0));
  f.onReset = [&]() -> QCoro::Task<StartupSignInResetResult> {
    ++resets;
    // The captures are used only before the task suspends, so it can resume after the screen that
    // stored this function is gone.
    co_return co_await pending.future();
  };
  // Replaces the action that open installed; passing this record to open would have overwritten it
  // with the counting one.
  screen->setFields(f);
  press("startup_issue_reset");
  dialog()->findChild<QPushButton*>(QStringLiteral("startup_issue_reset_confirm"))->click();
  test::drainEvents();
  // Proves that the reset has started and is waiting, without which the deletion below would test
  // nothing.
  ASSERT_EQ(resets, 1);
  delete screen;
  // Resumes the waiting flow with no screen left. The result is one that would otherwise show a
  // notice, so its absence means something.
  pending.complete(StartupSignInResetResult::failed);
  test::drainEvents();
  EXPECT_EQ(keyed<QLabel>("startup_issue_reset_failed"), nullptr);
}

// Checks the layout in both themes and in a right-to-left language, using the refusal with code
// 1003 because its long explanation fills the column.
TEST_F(StartupIssueScreenTest, Screenshots) {
  const struct {
    bool light;
    const char* language;
    const char* shot;
  } passes[] = {{true, "en", "startup_issue_light"}, {false, "en", "startup_issue_dark"}, {true, "ar", "startup_issue_arabic"}};
  for (const auto& p : passes) {
    // Applied before the screen is created, so it is built with the theme under test.
    test::applyBuiltInTheme(p.light);
    open(issue(kAuth, 1003), p.language);
    QWidget* title = keyed<QWidget>("startup_issue_title");
    ASSERT_TRUE(title->isVisible());
    // Centred, at most 460 wide, whatever the theme or direction.
    EXPECT_LE(keyed<QWidget>("startup_issue_column")->width(), 460);
    // Mapped into window coordinates, because the column's own position is relative to its parent
    // and could not be compared with the window's centre.
    const QRect column(keyed<QWidget>("startup_issue_column")->mapTo(&window, QPoint()),
                       keyed<QWidget>("startup_issue_column")->size());
    // One pixel of tolerance covers the rounding of integer centres. In a 720 wide window a 460
    // wide column starts at 130, and both centres come to 359.
    EXPECT_NEAR(column.center().x(), window.rect().center().x(), 1) << p.shot;
    EXPECT_EQ(keyed("startup_issue_retry")->height(), 48) << p.shot;
    // Retry has a fixed height of 48, while the reset button may be taller but not smaller.
    EXPECT_GE(keyed("startup_issue_reset")->height(), 48) << p.shot;
    EXPECT_EQ(keyed("startup_issue_retry")->width(), column.width()) << p.shot;
    test::saveScreenshot(&window, QString::fromLatin1(p.shot));
  }
}

}  // namespace
}  // namespace kq
