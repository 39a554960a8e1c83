/*
 * Installs the callbacks through which the device manager, the id migration and the start-up gate
 * reach the account, panel, network and timeline singletons. wireDevice() only installs them; the
 * helpers above it run later, when a callback is used. The lambdas it installs capture nothing and
 * look up their singletons at call time, so a changed airport or session is seen without wiring
 * again. The collided ids are the exception: they are read once, so the deployment settings must
 * be in place before wireDevice() runs.
 */
#include "client/device/wiring/device_wiring.h"

#include "client/account/session/auth_api.h"
#include "client/account/session/client_auth_lifecycle.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/gate_device_registration.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/connection/connectivity.h"
#include "client/device/device_fingerprint.h"
#include "client/device/device_gate_registration.h"
#include "client/device/device_manager.h"
#include "client/device/migration/device_id_migration.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/lanes/session_state.h"
#include "client/net/deployment_settings.h"
#include "client/nodes/subscription_service.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/net/rhttp_client.h"
#include "client/shell/startup/startup_timeline.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Asks again on each call, and falls back to the deployment's default while the airport service
// has no id. The gate, the id links and the migration links all use this one function, so they
// agree on the airport.
std::string currentAirportId() {
  std::string id = AirportService::instance().airportId();
  return id.empty() ? DeploymentSettings::current().defaultAirportId : id;
}

// Keeps the order and any repeats of the connectivity result. The switch has no default, so a
// compiler that checks enum switches can point out a newly added kind; until it is handled here,
// such a kind adds no entry.
std::vector<std::string> connectionKinds() {
  std::vector<std::string> kinds;
  for (ConnectivityResult result : Connectivity::system().checkConnectivity()) {
    switch (result) {
      case ConnectivityResult::vpn: kinds.emplace_back("vpn"); break;
      case ConnectivityResult::wifi: kinds.emplace_back("wifi"); break;
      case ConnectivityResult::mobile: kinds.emplace_back("mobile"); break;
      case ConnectivityResult::ethernet: kinds.emplace_back("ethernet"); break;
      case ConnectivityResult::none: kinds.emplace_back("none"); break;
      case ConnectivityResult::bluetooth: kinds.emplace_back("bluetooth"); break;
      case ConnectivityResult::other: kinds.emplace_back("other"); break;
    }
  }
  return kinds;
}

QCoro::Task<std::vector<json>> loadUserCandidates() {
  // Static because the coroutine suspends inside a call on it: the object has to outlive each
  // suspended call, and later calls reuse it.
  static PanelUserApi users(AuthApi::AccountReads::instance());
  const UserInfo info = co_await users.getUserInfo();
  // The uuid comes before the email, so a consumer that tries candidates in order meets the uuid
  // first. An exception from getUserInfo() skips this line and reaches whoever awaits the task.
  co_return std::vector<json>{json(info.uuid), json(info.email)};
}

GateRegistrationParts gateRegistrationParts(std::function<void(std::string)> onDeviceLimit) {
  GateRegistrationParts p;
  p.clock = &Clock::system();
  p.airportId = currentAirportId;
  p.recentUserInfo = [] { return SessionDataCache::instance().userInfo(); };
  p.loadUserCandidates = loadUserCandidates;
  p.registerDevice = [](std::string userId) { return DeviceManager::instance().registerDevice(std::move(userId)); };
  p.mark = [](const std::string& stage, const std::string& detail) { StartupTimeline::instance().mark(stage, detail); };
  p.onDeviceLimit = std::move(onDeviceLimit);
  // Turns the exception into text before the report starts, because the detached task is given a
  // string and not the exception_ptr. `error` must hold an exception: rethrowing a null pointer is
  // undefined.
  p.reportIssue = [](std::string kind, std::string message, std::exception_ptr error) {
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown error";
    }
    // Detached, so the caller goes on without waiting for the report; the strings are moved in
    // because this lambda's parameters are gone by the time the task finishes.
    spawnDetached(StartupTimeline::instance().reportStartupIssue(std::move(kind), std::move(message), true,
                                                                 json::object(), std::move(text)),
                  "startup issue report");
  };
  return p;
}

}  // namespace

void wireDevice() {
  SessionState::instance().setRecentUserInfo([] { return SessionDataCache::instance().userInfo(); });
  DeviceFingerprint& fingerprint = DeviceFingerprint::instance();
  fingerprint.setCollidedDeviceIds(DeploymentSettings::current().collidedDeviceIds);
  fingerprint.setSources({{}, connectionKinds});
  // Registers a factory, not finished links: ActionClient::instance() is first reached from here
  // when the factory runs, not while wiring.
  DeviceManager::setProductionLinks([] {
    return DeviceManagerLinks{&ActionClient::instance(), [](const std::optional<std::string>& version) {
                                SubscriptionService::instance().noteSubscriptionVersion(version);
                              }};
  });
  DeviceManager::setProductionIdLinks([] {
    DeviceIdLinks links;
    links.airportId = currentAirportId;
    links.bundleIdsForAirport = [] { return DeviceIdMigration::instance().bundleIdsForAirport(); };
    links.resolveCandidates = [](std::vector<std::string> ids) {
      return DeviceIdMigration::instance().resolveCandidates(std::move(ids));
    };
    return links;
  });
  // The migration calls back into the device manager, while the manager's id links above call the
  // migration. Looking up both instances inside the lambdas means that neither has to exist before
  // the other is wired.
  DeviceIdMigration::setProductionLinks([] {
    DeviceIdMigrationLinks links;
    links.legacyTransport = [] {
      return AirportService::instance().transportMode() == ClientBootstrapTransportMode::legacy;
    };
    links.airportId = currentAirportId;
    links.apiOrigin = [] { return AirportService::instance().trustedApiOrigin(); };
    links.authOperationsInFlight = [] { return ClientAuthLifecycle::instance().inFlight(); };
    // The store defers no keyring adoption on the platforms this build runs on.
    links.adoptionDeferred = [] { return false; };
    links.postJson = [](std::string url, json body, HttpHeaders headers, std::chrono::milliseconds limit) {
      return RhttpClient::instance().postJson(std::move(url), std::move(body), std::move(headers), limit);
    };
    links.deviceName = [] { return DeviceManager::instance().getDeviceName(); };
    links.adoptMigratedId = [](const std::string& id) { DeviceManager::instance().adoptMigratedId(id); };
    links.nextLoginGeneration = [] { SessionDataCache::instance().nextGeneration(); };
    links.resetEncryptedSession = [] { EncryptedHttpClient::instance().resetSession(); };
    links.reloginForMigration = [](std::string digest) {
      return SessionAutoRelogin::instance().reloginForMigration(std::move(digest));
    };
    return links;
  });
  // Returns to the gate as soon as the task is spawned. Each call builds its own parts around the
  // onDeviceLimit it was given, so two calls never share a callback.
  setGateDeviceRegistration([](std::function<void(std::string)> onDeviceLimit) {
    spawnDetached(registerDeviceForGate(gateRegistrationParts(std::move(onDeviceLimit))), "device registration");
  });
}

}  // namespace kq
