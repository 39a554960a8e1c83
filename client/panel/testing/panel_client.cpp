/*
 * Acts as one client installation against a test panel, using the panel's control calls to create
 * users, devices, sessions and keys. signIn leaves a token and owner in the session, which then
 * appear in credentials for the session route. The issuer supplies the key manager, whose current
 * key goes into the credentials of either route.
 */
#include "client/panel/testing/panel_client.h"

#include <memory>

#include "client/foundation/text/byte_text.h"
#include "client/net/address_hint_http_client.h"
#include "client/panel/provider_selection.h"
#include "tools/test_support/wait.h"

namespace kq::test {

using json = nlohmann::ordered_json;

QCoro::Task<IssuedClientKey> PanelKeyIssuer::issue(bool forceRefresh) {
  // The bool adds 1 or 0, so forced counts the forced refreshes only.
  forced += forceRefresh;
  // Sleeping on the injected clock keeps a forced refresh pending until that clock has moved on by
  // holdForced, which lets a test act in the meantime.
  if (forceRefresh && holdForced) co_await clock_.sleep(*holdForced);
  const json issued = panel_.control("/keys/issue", {{"device_id", deviceId_}});
  const json& expiresAt = issued["expires_at"];
  // The clock's time is cut to whole seconds, so 1,999 ms after the epoch is recorded as 1. An
  // expires_at that is not an integer, such as null, leaves the key without an expiry.
  ClientKeyRecord record{issued["key_id"].get<std::string>(), ClientKeySource::remote,
                         std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count(),
                         expiresAt.is_number_integer() ? std::optional(expiresAt.get<std::int64_t>()) : std::nullopt};
  co_return IssuedClientKey{*base64Decode(issued["key"].get<std::string>()), std::move(record)};
}

QCoro::Task<std::optional<std::string>> TestPanelSession::getSessionToken() {
  // A copy: QCoro's co_return moves from any non-const lvalue it is given.
  co_return std::optional<std::string>(token);
}

QCoro::Task<ClientMutationScope> TestPanelSession::identityScopeSnapshot() {
  ClientMutationScope scope = preAuthScopeSnapshot();
  scope.deviceId = deviceId_;
  co_return scope;
}

ClientMutationScope TestPanelSession::preAuthScopeSnapshot() const {
  return {airport_.airportId(), "", airport_.configGeneration(), airport_.trustedApiOrigin().has_value()};
}

QCoro::Task<ClientAuthority> TestPanelSession::requestSessionCredentials(ClientMutationRoute route) {
  ClientAuthority authority;
  // Token and owner are set together or not at all: the preAuth route, or a session with no token,
  // gets the key alone.
  if (route == ClientMutationRoute::session && token) {
    authority.sessionToken = token;
    authority.accountOwner = owner;
  }
  // The key is awaited before its record is read, because the record may not exist until a key has
  // been obtained.
  authority.key = co_await keys_.currentKey();
  authority.keyId = keys_.currentKeyRecord()->keyId;
  co_return authority;
}

// airportOptions runs while the members are still being initialised, so whatever it reads, such as
// httpDefaults and reality, must be declared before airport. An empty origins list means the
// panel's own origins.
PanelClient::PanelClient(const TestPanel& panel, const std::filesystem::path& folder, FakeClock& clock,
                         ZuvavOroz& core, std::string deviceId, std::vector<std::string> origins)
    : panel(panel),
      clock(clock),
      deviceId(std::move(deviceId)),
      store(folder / "shared_preferences.json", clock, ScriptedMachine::absent()),
      airport(*store.store, clock, airportOptions(core, origins.empty() ? panel.origins() : std::move(origins))),
      envelopeCore(core) {
  test::waitFor(store.store->ensureInitialized());
  // this-> is needed because the plain name is the constructor parameter, which has already been
  // moved from.
  test::waitFor(store.store->write("device_id", this->deviceId));
}

PanelKeyIssuer& PanelClient::installIssuer() {
  auto owned = std::make_unique<PanelKeyIssuer>(panel, clock, deviceId);
  // The reference is taken before ownership passes to the key manager, and is valid only while the
  // manager keeps this issuer.
  PanelKeyIssuer& issuer = *owned;
  keys.setClientKeyIssuer(std::move(owned));
  return issuer;
}

AirportService::Options PanelClient::airportOptions(ZuvavOroz& core, std::vector<std::string> origins) {
  AirportService::Options options;
  options.transportMode = ClientBootstrapTransportMode::v3Required;
  options.defaultAirportId = panel.airportId();
  options.bootstrap = {std::move(origins), AddressHintHttpClient::factory(httpDefaults, reality, clock)};
  // The callback holds this and a reference to core, so the client must stay where it is and core
  // must outlive the airport service.
  options.resolveProviderSelection = [this, &core](std::optional<json> contract, std::string airportId,
                                                   std::string installationId) {
    return resolveProviderSelection(core, this->clock, std::move(contract), std::move(airportId),
                                    std::move(installationId));
  };
  // The cold start is tried once: its retries are the airport service's own tests.
  options.retryDelays = {};
  return options;
}

// The user comes first because the device and the session are both registered under its id. The
// owner is that id as text, so user 7 gives "7".
json PanelClient::signIn(const std::string& email, const std::string& password) {
  const json user = panel.control("/users", {{"email", email}, {"password", password}});
  panel.control("/devices", {{"user_id", user["id"]}, {"device_id", deviceId}});
  session.token = panel.control("/sessions/open", {{"user_id", user["id"]}, {"device_id", deviceId}})["token"]
                      .get<std::string>();
  session.owner = std::to_string(user["id"].get<int>());
  return user;
}

}  // namespace kq::test
