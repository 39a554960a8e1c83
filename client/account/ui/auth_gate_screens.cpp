#include "client/account/ui/auth_gate_screens.h"

#include <QtCore/QPointer>

#include "client/account/auth_gate_services.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/ui/auth_screen.h"
#include "client/account/ui/auth_screen_services.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/ui/app_toast.h"
#include "client/shell/ui/controls/feedback_toast.h"

namespace kq {

namespace {

void rememberForRelogin(PasswordSignIn credentials) {
  spawnDetached(
      [](PasswordSignIn c) -> QCoro::Task<void> {
        (void)co_await SessionAutoRelogin::instance().rememberCredentials(
            std::move(c.airportId), std::move(c.email), std::move(c.stillCurrent), std::move(c.owner),
            std::move(c.password), std::move(c.sessionToken));
      }(std::move(credentials)),
      "re-login credentials");
}

// A registration brings a session without a password to keep.
QCoro::Task<void> startFreshRelogin() { (void)co_await SessionAutoRelogin::instance().resetWithoutCredentials(); }

}  // namespace

AuthGateView* makeProductionAuthGate(SharedTask<void> prerequisites,
                                     std::function<QWidget*(QWidget* parent, AuthGate& gate)> shell, QWidget* parent) {
  auto context = std::make_shared<QPointer<QWidget>>();
  AuthGateParts parts = productionAuthGateParts(std::move(prerequisites));
  parts.showError = [context](const std::string& text) {
    if (*context) showErrorWithDiagnosticCode(*context, text);
  };
  parts.showWarning = [context](const std::string& text) {
    if (*context) showWarningToast(*context, text);
  };
  AuthGateView::Screens screens;
  screens.signIn = [](QWidget* parent, AuthGate& gate, std::function<void()> loggedIn) -> QWidget* {
    AuthFormActions& actions = productionAuthFormActions(rememberForRelogin, startFreshRelogin);
    return new AuthScreen(productionAuthScreenParts(actions, &SessionAutoRelogin::instance().deviceRemovedSignal(),
                                                    &gate.sessionEndedNotice()),
                          std::move(loggedIn), parent);
  };
  screens.shell = std::move(shell);
  auto* view = new AuthGateView(std::make_unique<AuthGate>(std::move(parts)), std::move(screens), parent);
  *context = view;
  return view;
}

}  // namespace kq
