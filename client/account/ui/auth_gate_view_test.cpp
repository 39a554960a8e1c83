// The gate on screen: one screen at a time, following the gate from the splash to the sign-in
// screen, the shell and back, and the start-up issue screen with its Retry and its reset.
#include "client/account/ui/auth_gate_view.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/screens/startup_issue_screen.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Answers every user info request at once with a default UserInfo, so the account check never
// fails or waits here.
class AcceptingUsers : public UserApi {
 public:
  QCoro::Task<UserInfo> getUserInfo() override { co_return UserInfo{}; }
};

class AuthGateViewTest : public ::testing::Test {
 protected:
  // Completed up front, so a gate built from parts() is not held back by its prerequisites.
  AuthGateViewTest() { prerequisites.complete(); }

  AuthGateParts parts() {
    AuthGateParts p{clock, cache, users, fences, prerequisites.future()};
    // Reads `security` on every call, not when the parts are built, so a test can fail the first
    // start and let a later one succeed by changing the member.
    p.securityInitialize = [this]() -> QCoro::Task<SecurityOutcome> {
      SecurityOutcome outcome = security;  // g++ 12 would move a member named in co_return
      co_return outcome;
    };
    // With no saved session token, a start that passes the security step ends at the sign-in
    // screen.
    p.sessionToken = []() -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; };
    p.readLastValidated = [] { return std::nullopt; };
    p.airportId = [] { return std::string("AIRPORT_0123456789AB"); };
    p.disconnectTunnel = []() -> QCoro::Task<bool> { co_return true; };
    p.tunnelActive = []() -> QCoro::Task<bool> { co_return false; };
    p.claims = &claims;
    return p;
  }

  AuthGateView::Screens screens() {
    AuthGateView::Screens s;
    // Keeps the completion callback, so that a test can finish a sign-in by calling logIn()
    // without a real form.
    s.signIn = [this](QWidget* parent, AuthGate&, std::function<void()> loggedIn) -> QWidget* {
      logIn = std::move(loggedIn);
      auto* screen = new QLabel(QStringLiteral("sign in"), parent);
      screen->setObjectName(QStringLiteral("sign_in"));
      return screen;
    };
    s.shell = [](QWidget* parent, AuthGate&) -> QWidget* {
      auto* shell = new QLabel(QStringLiteral("shell"), parent);
      shell->setObjectName(QStringLiteral("shell"));
      return shell;
    };
    return s;
  }

  // Identifies the screen by its object name; a view without a current screen gives an empty
  // string.
  QString shown() const { return view->current() ? view->current()->objectName() : QString(); }

  test::FakeClock clock;
  SessionDataCache cache{clock};
  AcceptingUsers users;
  ConnectFences fences;
  AutoConnectClaims claims;
  Completer<void> prerequisites;
  SecurityOutcome security{true, std::nullopt};
  std::function<void()> logIn;
  // Declared last and so destroyed first, while the clock, cache and other members its gate was
  // built over still exist.
  std::unique_ptr<AuthGateView> view;
};

TEST_F(AuthGateViewTest, FollowsTheGateFromSignInToTheShellAndBack) {
  view = std::make_unique<AuthGateView>(std::make_unique<AuthGate>(parts()), screens());
  test::drainEvents();
  EXPECT_EQ(shown(), QStringLiteral("sign_in"));
  // A QPointer turns null when its widget is deleted, which lets the check below tell deletion
  // from mere hiding.
  QPointer<QWidget> signIn = view->current();
  ASSERT_TRUE(logIn);
  logIn();
  test::drainEvents();
  EXPECT_EQ(shown(), QStringLiteral("shell"));
  // The replaced screen is deleted from the event loop, not inside its own callback.
  EXPECT_TRUE(signIn.isNull());
  test::waitFor(view->gate().logout());
  test::drainEvents();
  EXPECT_EQ(shown(), QStringLiteral("sign_in"));
}

TEST_F(AuthGateViewTest, AFailedStartShowsTheIssueScreenWhoseRetryChecksAgain) {
  security = {false, "Security initialization failed"};
  view = std::make_unique<AuthGateView>(std::make_unique<AuthGate>(parts()), screens());
  test::drainEvents();
  auto* issue = dynamic_cast<StartupIssueScreen*>(view->current());
  ASSERT_NE(issue, nullptr);
  ASSERT_TRUE(issue->fields().onRetry);
  // Changed before the retry, because the gate asks for the security outcome again during it.
  security = {true, std::nullopt};
  issue->fields().onRetry();
  // The drain also deletes the replaced issue screen, so `issue` must not be used after it.
  test::drainEvents();
  EXPECT_EQ(shown(), QStringLiteral("sign_in"));
}

TEST_F(AuthGateViewTest, TheIssueScreensResetRunsTheGatesResetAndChecksAgain) {
  security = {false, "Security initialization failed"};
  auto gate = std::make_unique<AuthGate>(parts());
  int resets = 0;
  AuthGate::RecoveryParts recovery;
  // Counts its calls and reports a complete reset without touching any storage; the count shows
  // that the confirmed click ran the gate's reset exactly once.
  recovery.resetLocalIdentity = [&](bool, bool) -> QCoro::Task<LocalIdentityResetOutcome> {
    ++resets;
    co_return LocalIdentityResetOutcome::complete;
  };
  gate->setRecoveryParts(std::move(recovery));
  // A parent window gives the test a root under which to search for the confirmation dialog. It
  // has to be shown, since a child of a hidden window is not visible and the isVisible() filter
  // would skip it.
  QWidget window;
  view = std::make_unique<AuthGateView>(std::move(gate), screens(), &window);
  window.show();
  test::drainEvents();
  auto* issue = dynamic_cast<StartupIssueScreen*>(view->current());
  ASSERT_NE(issue, nullptr);
  EXPECT_FALSE(issue->fields().onWaiver) << "no device identity is awaited";
  auto* reset = issue->findChild<QPushButton*>(QStringLiteral("startup_issue_reset"));
  ASSERT_NE(reset, nullptr);
  // The check that follows the reset must pass, or the gate would return to the issue screen
  // instead of reaching sign-in.
  security = {true, std::nullopt};
  reset->click();
  test::drainEvents();
  AppDialog* confirmation = nullptr;
  // The reset click alone only opens a confirmation, so the test looks for the visible dialog and
  // presses its confirm button.
  for (AppDialog* d : window.findChildren<AppDialog*>())
    if (d->isVisible()) confirmation = d;
  ASSERT_NE(confirmation, nullptr);
  confirmation->findChild<QPushButton*>(QStringLiteral("startup_issue_reset_confirm"))->click();
  test::drainEvents();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(shown(), QStringLiteral("sign_in"));
  // The window is the view's Qt parent and a local of this test, while `view` belongs to the
  // fixture. Without this reset the window would delete the view at the end of the body and the
  // unique_ptr would delete it a second time.
  view.reset();
}

}  // namespace
}  // namespace kq
