/*
 * Builds the sign-in gate's view for this process by binding the gate's callbacks to dialogs,
 * toasts, account actions, the device manager and deep links. makeProductionAuthGate() fills the
 * parts, makes the gate from them and hands it to the view. The callbacks share one guarded
 * pointer to that view, empty until the view exists and null again once it is destroyed, so they
 * check it before showing anything or reaching the gate. The sign-in form and the link handler
 * draw on the same account actions.
 */
#include "client/shell/ui/desktop/auth_gate_screens.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>

#include "client/shell/startup/auth_gate_recovery_services.h"
#include "client/shell/startup/auth_gate_services.h"
#include "client/account/gate_device_registration.h"
#include "client/account/quick_login_link_handler.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/ui/auth_screen.h"
#include "client/account/ui/auth_screen_services.h"
#include "client/account/ui/quick_login_dialogs.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/app_toast.h"
#include "client/net/deployment_settings.h"
#include "client/panel/airport_service.h"
#include "client/shell/desktop/deep_link_source.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/feedback_toast.h"

namespace kq {

namespace {

// The credentials go in as a coroutine parameter, so the coroutine's frame owns them. A capture
// would live in the temporary lambda, which is gone as soon as this function returns, while the
// task may still be running.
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

// Asks whether to open device management, giving true only on a confirmed answer. The context
// comes by value because it must stay alive across the wait, even if the view does not.
QCoro::Task<bool> showDeviceLimitDialog(std::shared_ptr<QPointer<QWidget>> context, std::string message) {
  if (!*context) co_return false;
  const AppLocalizations& texts = AppLocalizations::of((*context)->locale());
  const std::string hint(texts.removeOldDevicesWhenLimitIs());
  const std::string trimmedMessage = trimmed(message);
  // The message comes first and the hint follows after a blank line: "Limit 3" gives "Limit 3", an
  // empty line, then the hint. A message of blanks alone leaves just the hint.
  const std::string content = trimmedMessage.empty() ? hint : trimmedMessage + "\n\n" + hint;
  auto q = [](std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); };
  QCoro::Task<std::optional<bool>> shown =
      showConfirmDialog(*context, q(texts.deviceLimitReached()), q(content), Glyph::warningMark,
                        q(texts.deviceManagement()), q(texts.cancelButton2()));
  const std::optional<bool> answer = co_await shown;
  // A dialog that closes without an answer counts as a refusal.
  co_return answer.value_or(false);
}

// Going through this one function gives every sign-in here the same two hooks: one keeps a
// password for re-login, the other resets re-login when there is none to keep.
AccountAuthActions& authActions() { return productionAuthFormActions(rememberForRelogin, startFreshRelogin); }

std::shared_ptr<QuickLoginLinkHandler> makeLinkHandler() {
  QuickLoginLinkHandlerParts h;
  h.loginWithQrToken = [](std::string token, std::string airportId) {
    return authActions().loginWithQrToken(std::move(token), std::move(airportId));
  };
  h.confirmDesktopLogin = [](std::string sid, std::string airportId) {
    return authActions().confirmDesktopLogin(std::move(sid), std::move(airportId));
  };
  // Asked anew on each call, so it follows a refresh, whereas buildAirportId below is copied once
  // when the handler is made.
  h.currentAirportId = [] { return AirportService::instance().airportId(); };
  h.buildAirportId = DeploymentSettings::current().defaultAirportId;
  h.refreshAirport = [] { return AirportService::instance().refresh(); };
  return std::make_shared<QuickLoginLinkHandler>(std::move(h));
}

// Wraps a link that is available at once in a task, the form the gate's initialLink hook returns.
QCoro::Task<std::optional<std::string>> startLink(DeepLinkSource* links) { co_return links->initialLink(); }

AuthGate::LinkParts productionLinkParts(std::shared_ptr<QPointer<QWidget>> context, DeepLinkSource* links) {
  AuthGate::LinkParts l;
  l.makeHandler = makeLinkHandler;
  l.confirmTokenLogin = [context]() -> QCoro::Task<bool> {
    // This lambda is not a coroutine itself, so with the view gone it returns a task that has
    // already finished with a refusal.
    if (!*context) return []() -> QCoro::Task<bool> { co_return false; }();
    return confirmTokenLoginDialog(*context);
  };
  l.confirmDesktop = [context](bool external, std::string deviceInfo) -> QCoro::Task<bool> {
    if (!*context) return []() -> QCoro::Task<bool> { co_return false; }();
    return confirmDesktopLoginDialog(*context, external, std::move(deviceInfo));
  };
  // Without a source both link hooks stay unset, while the confirmations and messages are still
  // wired. The hooks keep the raw pointer, so the source must outlive their use.
  if (links) {
    l.initialLink = [links] { return startLink(links); };
    l.linkStream = [links](std::function<void(const std::string&)> listener) { return links->listen(std::move(listener)); };
  }
  l.showInfo = [context](const std::string& text) {
    if (*context) showInfoToast(*context, text);
  };
  l.showSuccess = [context](const std::string& text) {
    if (*context) showSuccessSnackBar(*context, text);
  };
  l.showError = [context](const std::string& text) {
    if (*context) showErrorWithDiagnosticCode(*context, text);
  };
  return l;
}

}  // namespace

// The returned view owns the gate and belongs to the given parent. The links pointer may be null;
// the shell factory and the device management callback are moved in and kept.
AuthGateView* makeProductionAuthGate(SharedTask<void> prerequisites,
                                     std::function<QWidget*(QWidget* parent, AuthGate& gate)> shell,
                                     std::function<void()> openDeviceManagement, DeepLinkSource* links,
                                     WindowManager* window, QWidget* parent) {
  // The callbacks are made before the view they need, so they hold this shared cell, which is
  // filled at the end. QPointer empties it again when the view is destroyed.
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
  // The gate outlives neither its view nor these callbacks' use: each asks the view first.
  const auto gateOf = [context]() -> AuthGate* {
    auto* view = dynamic_cast<AuthGateView*>(context->data());
    return view ? &view->gate() : nullptr;
  };
  parts.registerDevice = [gateOf] {
    // Looked up at each call rather than when wiring, so a registration set later is still found;
    // with none set, nothing happens.
    if (!gateDeviceRegistration()) return;
    gateDeviceRegistration()([gateOf](std::string message) {
      if (AuthGate* gate = gateOf()) gate->showDeviceLimitNotice(std::move(message));
    });
  };
  // The device manager is process-wide and can hold these callbacks longer than the view lives.
  // They capture only gateOf, so a late call finds no gate and does nothing.
  DeviceManager::instance().setKickedCallback([gateOf](std::string message) {
    if (AuthGate* gate = gateOf()) gate->onDeviceKicked(std::move(message));
  });
  DeviceManager::instance().setDeviceLimitCallback([gateOf](std::string message) {
    if (AuthGate* gate = gateOf()) gate->showDeviceLimitNotice(std::move(message));
  });
  AuthGateView::Screens screens;
  screens.signIn = [](QWidget* parent, AuthGate& gate, std::function<void()> loggedIn) -> QWidget* {
    // The screen gets the addresses of the re-login signal and of this gate's notice, not copies,
    // so the gate must live as long as the screen uses them.
    return new AuthScreen(productionAuthScreenParts(authActions(), &SessionAutoRelogin::instance().deviceRemovedSignal(),
                                                    &gate.sessionEndedNotice()),
                          std::move(loggedIn), parent);
  };
  screens.shell = std::move(shell);
  auto gate = std::make_unique<AuthGate>(std::move(parts));
  gate->setLinkParts(productionLinkParts(context, links));
  gate->setRecoveryParts(productionRecoveryParts(window));
  // The gate must have its link and recovery parts before it is moved in here. The shared cell is
  // filled only after this constructor returns, so a callback that runs during it still finds no
  // view.
  auto* view = new AuthGateView(std::move(gate), std::move(screens), parent);
  *context = view;
  return view;
}

}  // namespace kq
