#include "client/account/ui/auth_screen_services.h"

#include "client/account/api_config.h"
#include "client/account/client_auth_lifecycle.h"
#include "client/account/remembered_credentials_store.h"
#include "client/account/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"

namespace kq {
namespace {

QCoro::Task<nlohmann::ordered_json> panelQuery(std::string action, nlohmann::ordered_json parameters) {
  return queryAction(std::move(action), std::move(parameters));
}

}  // namespace

AccountAuthActions& productionAuthFormActions(std::function<void(PasswordSignIn)> rememberCredentials,
                                              std::function<QCoro::Task<void>()> startFreshRelogin) {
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
    if (!config) return std::nullopt;
    return AuthScreenAirport::of(*config);
  };
  parts.followAirport = [](std::function<void()> changed) {
    AirportService& airport = AirportService::instance();
    const int id = airport.addConfigListener([changed = std::move(changed)](const AirportConfig&) { changed(); });
    return Subscription([&airport, id] { airport.removeConfigListener(id); });
  };
  parts.hasCapability = [](std::string_view name) { return SessionDataCache::instance().hasCapability(name); };
  parts.deviceRemoved = deviceRemoved;
  parts.sessionEnded = sessionEnded;
  return parts;
}

}  // namespace kq
