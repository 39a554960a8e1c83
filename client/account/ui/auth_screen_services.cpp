/*
 * Connects the sign-in screen to the process-wide services. It creates the account actions once
 * and fills an AuthScreenParts whose callbacks look up the airport service and the session cache
 * when they are called, not when the parts are built. The parts refer to the actions they are
 * given, so the actions come first and must outlive the screen. A configuration change is passed
 * on as a bare signal; the new values are to be had from airportConfig.
 */
#include "client/account/ui/auth_screen_services.h"

#include "client/account/session/api_config.h"
#include "client/account/session/client_auth_lifecycle.h"
#include "client/account/desktop_qr_sign_in.h"
#include "client/account/session/remembered_credentials_store.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/ui/desktop_qr_panel.h"
#include "client/foundation/async/clock.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"

namespace kq {
namespace {

QCoro::Task<nlohmann::ordered_json> panelQuery(std::string action, nlohmann::ordered_json parameters) {
  return queryAction(std::move(action), std::move(parameters));
}

// The QR panel's final sign-in over the credential layer: one adoption record per panel, so that
// a panel undoes only what it adopted itself.
QWidget* makeDesktopQrPanel(std::function<void()> onBack, std::function<void()> onLoginSuccess) {
  // Three callbacks below hold this object, so it lives as long as the last of them, and
  // revokeAdopted reaches the same record that adopt wrote to.
  auto signIn = std::make_shared<DesktopQrSignIn>(DesktopQrSignInParts::production());
  DesktopQrPanelParts parts{desktopQrLoginService(),
                            Clock::system(),
                            [] { return AirportService::instance().airportId(); },
                            [] { return AirportService::instance().configGeneration(); },
                            [signIn] { return signIn->clientKeyLoaded(); },
                            [signIn](DesktopQrSession, DesktopQrLoginStatus status) { return signIn->adopt(std::move(status)); },
                            [signIn] { signIn->revokeAdopted(); }};
  return new DesktopQrPanel(std::move(parts), std::move(onBack), std::move(onLoginSuccess));
}

}  // namespace

AccountAuthActions& productionAuthFormActions(std::function<void(PasswordSignIn)> rememberCredentials,
                                              std::function<QCoro::Task<void>()> startFreshRelogin) {
  // Allocated once and not deleted here, so the returned reference stays valid until the process
  // ends.
  static auto* actions = new AccountAuthActions(AccountAuthParts{
      ClientAuthLifecycle::instance(), ApiConfig::instance(), SessionDataCache::instance(),
      [] { return AirportService::instance().airportId(); }, &panelQuery, std::move(rememberCredentials),
      std::move(startFreshRelogin)});
  return *actions;
}

AuthScreenParts productionAuthScreenParts(AuthFormActions& actions, ObservableValue<bool>* deviceRemoved,
                                          ObservableValue<std::optional<std::string>>* sessionEnded) {
  AuthScreenParts parts{actions, RememberedCredentialsStore::instance(), Clock::system()};
  parts.airportConfig = []() -> std::optional<AuthScreenAirport> {
    const std::optional<AirportConfig>& config = AirportService::instance().config();
    // An unloaded configuration is passed on as an empty optional, not as one filled with
    // defaults.
    if (!config) return std::nullopt;
    return AuthScreenAirport::of(*config);
  };
  parts.followAirport = [](std::function<void()> changed) {
    AirportService& airport = AirportService::instance();
    // The id ties the two calls together: ending the Subscription removes this listener and leaves
    // others alone.
    const int id = airport.addConfigListener([changed = std::move(changed)](const AirportConfig&) { changed(); });
    return Subscription([&airport, id] { airport.removeConfigListener(id); });
  };
  parts.hasCapability = [](std::string_view name) { return SessionDataCache::instance().hasCapability(name); };
  parts.desktopQrPanel = makeDesktopQrPanel;
  // Both notices are plain pointers, null by default, whose targets belong to the caller.
  parts.deviceRemoved = deviceRemoved;
  parts.sessionEnded = sessionEnded;
  return parts;
}

}  // namespace kq
