// The tools page's debug access on screen: the gesture on the header opens the 2FA dialog, a code
// goes through its busy state to the session, and the badge, banner and client-logs card follow the
// session; the crash-capture card also needs a core with the crash triggers, and runs one only once
// confirmed. Screenshots of the dialog (idle, busy, error) and of the card (locked, with text) in
// light, dark and Arabic.
#include "client/support/ui/debug_access_views.h"

#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/support/ui/tools_page.h"
#include "client/telemetry/secure_logger.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The first dot-separated field is the expiry in whole seconds since the epoch, and the other two
// are fixed text. The cast drops fractions, so an expiry 1000.9 seconds after the epoch gives a
// token starting with "1000.".
std::string tokenFor(std::chrono::system_clock::time_point expiry) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count()) +
         ".0a1b2c3d.deadbeefcafe";
}

// Sends the press and the release at the widget's centre through `sendEvent`, so the handlers have
// run by the time this returns. It also works on labels, which have no `click()` of their own. The
// release carries NoButton as its held buttons because the left one is up by then.
void click(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  const QPointF global = widget->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// Sends one key press per character instead of setting the text, so the field's input rules judge
// every character by itself and a refused one does not hold back the rest. The key code is 0,
// which leaves the character as the only thing to go by.
void type(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
  }
}

// Supplies a real `SecureLogger` on a temporary file, a fake clock, and a code check that ends
// when the test says so. Everything built from `parts()` points back into the fixture and must be
// gone before it.
class DebugAccessViewsTest : public testing::Test {
 public:
  // Starting from the real time puts an expiry of `clock.now() + 1h` an hour ahead by the system
  // clock as well.
  DebugAccessViewsTest() { clock.setNow(std::chrono::system_clock::now()); }
  // The body runs before the members are destroyed, so logging is turned off while the clock and
  // the directory still exist, even after an ASSERT has left the test early.
  ~DebugAccessViewsTest() override { logger.disableDebugLogging(); }

  DebugAccessParts parts() {
    DebugAccessParts p;
    p.logger = &logger;
    p.clock = &clock;
    // The scope is the same on every call, so the one captured for a grant still matches when the
    // session is turned on.
    p.currentScope = [] { return GrantScope{"AIRPORT_0123456789AB", 3, std::nullopt}; };
    // Ignores the code and waits for `verdict`, so the busy state lasts until the test completes
    // it.
    p.verifyTwoFactor = [this](std::string) -> QCoro::Task<TwoFactorGrant> {
      const SharedTask<TwoFactorGrant> answer = verdict->future();
      co_return co_await answer;
    };
    p.readErrorJournalTail = []() -> QCoro::Task<std::string> {
      co_return std::string("[2026-01-01T00:00:00Z] [Net] connect failed: timeout");
    };
    return p;
  }

  // Looks through all top-level widgets because the dialog need not sit under the test's window.
  // Visibility is part of the match: a dialog that is closed but not yet deleted counts as gone,
  // and null means none is showing.
  QWidget* openDialog() {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* found = top->findChild<QWidget*>(QStringLiteral("two_factor_dialog")); found && found->isVisible())
        return found;
    return nullptr;
  }

  // The declaration order matters: `file` is initialised from `dir`, and the logger uses `clock`
  // and `file`. Destruction runs in reverse, so the logger goes before the things it uses.
  test::TempDir dir;
  test::FakeClock clock;
  std::filesystem::path file = dir.file("logs/debug.log.enc");
  // The parent directory is made only when the logger asks to create; a plain lookup returns the
  // path and leaves the disk alone.
  SecureLogger logger{clock, [this](bool create) -> std::optional<std::filesystem::path> {
                        if (create) std::filesystem::create_directories(file.parent_path());
                        return file;
                      }};
  std::shared_ptr<Completer<TwoFactorGrant>> verdict = std::make_shared<Completer<TwoFactorGrant>>();
};

TEST_F(DebugAccessViewsTest, TheHeaderGestureAndAGrantedCodeShowTheDebugCardsUntilDisable) {
  const AppLocalizationsEn texts;
  ToolsPageParts toolsParts;
  toolsParts.platform = NetworkToolsPlatform::system(Clock::system());
  toolsParts.clock = &clock;
  toolsParts.debugAccess = parts();
  QWidget window;
  window.resize(900, 1200);
  auto* layout = new QVBoxLayout(&window);
  auto* page = new ToolsPage(std::move(toolsParts), false, texts, &window);
  layout->addWidget(page);
  window.show();
  test::drainEvents();
  auto* badge = page->findChild<QLabel*>(QStringLiteral("tools_debug_badge"));
  auto* banner = page->findChild<QWidget*>(QStringLiteral("tools_debug_banner"));
  auto* card = page->findChild<QWidget*>(QStringLiteral("tools_client_logs"));
  // `findChild` finds hidden widgets too. All three exist from the start, and the session changes
  // nothing but their visibility.
  ASSERT_TRUE(badge && banner && card);
  EXPECT_FALSE(badge->isVisible() || banner->isVisible() || card->isVisible());

  auto* title = page->findChild<QLabel*>(QStringLiteral("tools_title"));
  auto* subtitle = page->findChild<QLabel*>(QStringLiteral("tools_subtitle"));
  // The gesture is five clicks on the title followed by three on the subtitle. The dialog may open
  // on a later turn of the event loop, hence the wait.
  for (int i = 0; i < 5; ++i) click(title);
  for (int i = 0; i < 3; ++i) click(subtitle);
  ASSERT_TRUE(test::waitUntil([&] { return openDialog() != nullptr; }));
  QWidget* dialog = openDialog();
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("two_factor_code"));
  auto* verify = dialog->findChild<QPushButton*>(QStringLiteral("two_factor_verify"));
  auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("two_factor_cancel"));
  auto* error = dialog->findChild<QLabel*>(QStringLiteral("two_factor_error"));
  auto* busy = dialog->findChild<QProgressBar*>(QStringLiteral("two_factor_busy"));

  // Letters never enter the field, nor a seventh digit.
  type(field, QStringLiteral("12ab345"));
  // Of "12ab345" the two letters are refused and the five digits stay, one short of a full code.
  EXPECT_EQ(field->text(), QStringLiteral("12345"));
  verify->click();
  test::drainEvents();
  EXPECT_EQ(error->text().toStdString(), "Enter the 6-digit code.");
  // The 6 takes the last free place and the 7 is refused, which leaves "123456".
  type(field, QStringLiteral("67"));
  EXPECT_EQ(field->text(), QStringLiteral("123456"));
  verify->click();
  test::drainEvents();
  // `verdict` is still open, so draining events cannot finish the check and the busy state can be
  // looked at. The error of the earlier attempt has to be hidden by now.
  EXPECT_TRUE(busy->isVisible());
  EXPECT_FALSE(verify->isVisible());
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_FALSE(error->isVisible());
  // Completing the verdict resumes the waiting check with a token that runs out an hour after the
  // fixture's time. The dialog closes as a result, so the pointers taken from it are not used past
  // this point.
  verdict->complete(TwoFactorGrant{true, tokenFor(clock.now() + 1h), 600s});
  ASSERT_TRUE(test::waitUntil([&] { return logger.active() && !openDialog(); }));
  ASSERT_TRUE(test::waitUntil([&] { return badge->isVisible() && card->isVisible(); }));
  EXPECT_TRUE(banner->isVisible());
  auto* logs = card->findChild<QPlainTextEdit*>(QStringLiteral("tools_logs_text"));
  // The text is loaded separately from showing the card, so the wait is for the journal section;
  // after that the start of the text can be compared.
  ASSERT_TRUE(test::waitUntil([&] { return logs->toPlainText().contains(QStringLiteral("== Error journal")); }));
  EXPECT_TRUE(logs->toPlainText().startsWith(QStringLiteral("Log file: ") + QString::fromStdString(file.string())));

  page->findChild<QPushButton*>(QStringLiteral("tools_debug_disable"))->click();
  test::drainEvents();
  EXPECT_FALSE(logger.active());
  EXPECT_FALSE(badge->isVisible() || banner->isVisible() || card->isVisible());
}

// The card needs both conditions, so the test goes through session without triggers, triggers
// without session, and then both. After that it cancels one trigger and confirms another.
TEST_F(DebugAccessViewsTest, TheCrashCardNeedsASessionAndTheTriggersAndRunsOnlyAConfirmedOne) {
  const AppLocalizationsEn texts;
  bool exported = false;
  std::vector<std::string> ran;
  ToolsPageParts toolsParts;
  toolsParts.platform = NetworkToolsPlatform::system(Clock::system());
  toolsParts.clock = &clock;
  toolsParts.debugAccess = parts();
  // `exported` is captured by reference and read on each call, so changing it later alters what
  // the page sees without building a new one. The fake triggers note their name in `ran` where the
  // real ones would end the process.
  toolsParts.crashTriggers = DebugCrashTriggers{[&] { return exported; }, [&] { ran.push_back("panic"); },
                                                [&] { ran.push_back("segfault"); }, [&] { ran.push_back("divzero"); }};
  QWidget window;
  window.resize(900, 1200);
  auto* layout = new QVBoxLayout(&window);
  auto* page = new ToolsPage(std::move(toolsParts), false, texts, &window);
  layout->addWidget(page);
  window.show();
  test::drainEvents();
  auto* card = page->findChild<QWidget*>(QStringLiteral("tools_crash_tests"));
  ASSERT_TRUE(card);
  DebugAccess& access = *page->debugAccess();
  const auto grant = TwoFactorGrant{true, tokenFor(clock.now() + 1h), 600s};
  // A production core exports no triggers: the session shows no crash card.
  EXPECT_FALSE(card->isVisible());
  // Turns the session on directly with a ready grant, without the gesture or the dialog. The same
  // grant serves again for the second session below.
  test::waitFor(access.enableDebugMode(grant, access.captureScope()));
  test::drainEvents();
  EXPECT_FALSE(card->isVisible());
  access.disableDebugMode();
  exported = true;
  test::drainEvents();
  EXPECT_FALSE(card->isVisible()) << "no session, no card";
  test::waitFor(access.enableDebugMode(grant, access.captureScope()));
  ASSERT_TRUE(test::waitUntil([&] { return card->isVisible(); }));

  std::vector<std::string> logged;
  // Installed after the sessions were switched, so `logged` holds just what is printed from the
  // first trigger click on.
  setDebugPrint([&](std::string_view line) { logged.emplace_back(line); });
  auto confirmDialog = [] () -> QWidget* {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* found = top->findChild<QWidget*>(QStringLiteral("confirm_dialog")); found && found->isVisible()) return found;
    return nullptr;
  };
  auto* segfault = card->findChild<QPushButton*>(QStringLiteral("tools_crash_segfault"));
  ASSERT_TRUE(segfault);
  segfault->click();
  ASSERT_TRUE(test::waitUntil([&] { return confirmDialog() != nullptr; }));
  EXPECT_EQ(confirmDialog()->findChild<QLabel*>(QStringLiteral("confirm_dialog_title"))->text(),
            QStringLiteral("Trigger SIGSEGV now?"));
  // Cancelling must leave no trace: no trigger runs and no "[Tools]" line is printed.
  confirmDialog()->findChild<QPushButton*>(QStringLiteral("confirm_dialog_cancel"))->click();
  ASSERT_TRUE(test::waitUntil([&] { return confirmDialog() == nullptr; }));
  test::drainEvents();
  EXPECT_TRUE(ran.empty());
  for (const auto& line : logged) EXPECT_EQ(line.find("[Tools]"), std::string::npos) << line;

  // Uses a different button from the cancelled one, so the exact match on `ran` below also shows
  // that the segfault trigger did not run late and that the button is tied to its own action.
  card->findChild<QPushButton*>(QStringLiteral("tools_crash_divzero"))->click();
  ASSERT_TRUE(test::waitUntil([&] { return confirmDialog() != nullptr; }));
  QPushButton* confirm = confirmDialog()->findChild<QPushButton*>(QStringLiteral("confirm_dialog_confirm"));
  EXPECT_EQ(confirm->text(), QStringLiteral("Crash now"));
  confirm->click();
  ASSERT_TRUE(test::waitUntil([&] { return !ran.empty(); }));
  EXPECT_EQ(ran, std::vector<std::string>{"divzero"});
  // Searches for the message inside the line, so a prefix such as a time would not matter.
  const bool said = std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.find("[Tools] Debug crash trigger confirmed: SIGFPE \u2014 invoking now") != std::string::npos;
  });
  EXPECT_TRUE(said);
  // Removes the sink, which writes into the local `logged`, before that vector goes out of scope.
  setDebugPrint({});
  access.disableDebugMode();
  test::drainEvents();
  EXPECT_FALSE(card->isVisible());
}

TEST_F(DebugAccessViewsTest, Screenshots) {
  const auto& passes = test::kThemePasses;
  for (const auto& pass : passes) {
    test::applyBuiltInTheme(pass.light);
    const QString suffix = QString::fromLatin1(pass.name);
    // Built directly, without a tools page around it, so the test itself has to tell the widgets
    // when to redraw.
    DebugAccess access(parts(), false, [] { return true; });
    access.setUp();

    QWidget window;
    test::setLanguage(&window, pass.language);
    window.resize(520, 360);
    AppDialog dialog(&window);
    // Qt does not hand a parent's layout direction down to a child that is a window of its own, so
    // the direction is copied for the Arabic pass.
    dialog.setLayoutDirection(window.layoutDirection());
    auto* dialogLayout = new QVBoxLayout(&dialog);
    dialogLayout->setContentsMargins(0, 0, 0, 0);
    auto* content = new TwoFactorDialogContent(dialog, access, std::make_shared<DebugAccess::Verdict>());
    dialogLayout->addWidget(content);
    dialog.show();
    test::drainEvents();
    test::saveScreenshot(&dialog, QStringLiteral("two_factor_dialog_idle_") + suffix);
    // No check is running; the state is set by hand and stays put for the picture.
    content->setBusy(true);
    test::drainEvents();
    test::saveScreenshot(&dialog, QStringLiteral("two_factor_dialog_busy_") + suffix);
    // Busy ends first because the error is hidden while a check runs, as the first test verifies.
    content->setBusy(false);
    content->setError("The code is invalid or expired.");
    test::drainEvents();
    test::saveScreenshot(&dialog, QStringLiteral("two_factor_dialog_error_") + suffix);
    dialog.hide();

    QWidget host;
    test::setLanguage(&host, pass.language);
    host.resize(720, 420);
    auto* hostLayout = new QVBoxLayout(&host);
    auto* card = new ClientLogsCard(access, &host);
    hostLayout->addWidget(card);
    host.show();
    test::drainEvents();
    test::saveScreenshot(&host, QStringLiteral("client_logs_locked_") + suffix);
    test::waitFor(access.enableDebugMode(TwoFactorGrant{true, tokenFor(clock.now() + 1h), 600s},
                                         access.captureScope()));
    // The log text may still be loading once the session is on, and a picture taken now could show
    // the loading state.
    ASSERT_TRUE(test::waitUntil([&] { return !access.logsLoading(); }));
    card->refresh();
    test::drainEvents();
    test::saveScreenshot(&host, QStringLiteral("client_logs_text_") + suffix);
    // The logger belongs to the fixture and is shared by all passes, so the session must end here
    // for the next pass to start with a locked card.
    access.disableDebugMode();
  }
}

}  // namespace
}  // namespace kq
