/*
 * Assembles the start-up gate's widget with its production services, sign-in screen, toasts and
 * device limit dialog. The gate's parts are filled in first, then moved into an AuthGate that the
 * new AuthGateView owns. Their callbacks reach the screen through one shared holder, which is
 * pointed at the view once it is constructed. The shell and the device management action come from
 * the caller.
 */
#include "client/account/ui/auth_gate_screens.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>

#include "client/account/auth_gate_services.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/ui/auth_screen.h"
#include "client/account/ui/auth_screen_services.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/shell/ui/controls/app_dialog.h"
#include "client/shell/ui/controls/feedback_toast.h"

namespace kq {

namespace {

void rememberForRelogin(PasswordSignIn credentials) {
  // The lambda captures nothing and takes the credentials as its parameter, so the coroutine's own
  // frame keeps them after the closure is gone. The result is dropped: the sign-in neither waits
  // for it nor learns of it.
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

QCoro::Task<bool> showDeviceLimitDialog(std::shared_ptr<QPointer<QWidget>> context, std::string message) {
  if (!*context) co_return false;
  const AppLocalizations& texts = AppLocalizations::of((*context)->locale());
  const std::string hint(texts.removeOldDevicesWhenLimitIs());
  // The hint stands alone for an empty message; "Limit reached" becomes that text, a blank line,
  // then the hint.
  const std::string content = message.empty() ? hint : message + "\n\n" + hint;
  auto q = [](std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); };
  QCoro::Task<std::optional<bool>> shown =
      showConfirmDialog(*context, q(texts.deviceLimitReached()), q(content), Glyph::warningMark,
                        q(texts.deviceManagement()), q(texts.cancelButton2()));
  // A dialog that ends without an answer counts as false, the same as having no view to show it
  // on.
  const std::optional<bool> answer = co_await shown;
  co_return answer.value_or(false);
}

}  // namespace

AuthGateView* makeProductionAuthGate(SharedTask<void> prerequisites,
                                     std::function<QWidget*(QWidget* parent, AuthGate& gate)> shell,
                                     std::function<void()> openDeviceManagement, QWidget* parent) {
  // The parts need a widget before the view exists, so they share this initially null pointer.
  // Until it is set, which includes the view's constructor, and again after the view is destroyed,
  // the toasts do nothing.
  auto context = std::make_shared<QPointer<QWidget>>();
  AuthGateParts parts = productionAuthGateParts(std::move(prerequisites));
  parts.showError = [context](const std::string& text) {
    if (*context) showErrorWithDiagnosticCode(*context, text);
  };
  parts.showWarning = [context](const std::string& text) {
    if (*context) showWarningToast(*context, text);
  };
  parts.deviceLimitDialog = [context](std::string message) { return showDeviceLimitDialog(context, std::move(message)); };
  parts.openDeviceManagement = std::move(openDeviceManagement);
  AuthGateView::Screens screens;
  screens.signIn = [](QWidget* parent, AuthGate& gate, std::function<void()> loggedIn) -> QWidget* {
    AuthFormActions& actions = productionAuthFormActions(rememberForRelogin, startFreshRelogin);
    // The screen receives a pointer to the gate's notice, so the gate must outlive it.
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
