// The panel API as the application composes it, against the local test panel and the stand-in core:
// the cold start over two origins, sealed queries through the action client, key refreshes, the
// client mutation path with its capability headers, and the cached bootstrap when the panel is
// gone. Keys and sessions come from the panel's control shortcuts; the journal is in memory.
#include <gtest/gtest.h>

#include <chrono>

#include "client/foundation/text/byte_text.h"
#include "client/net/certificate_pinning.h"
#include "client/net/middleware_manager.h"
#include "client/net/name_resolver.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/panel/action_client.h"
#include "client/panel/address_hint_http_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/core_envelope_extension.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/panel_session_sources.h"
#include "client/panel/provider_selection.h"
#include "client/panel/testing/core_variant.h"
#include "client/panel/testing/in_memory_client_mutation_journal.h"
#include "client/routing/geo/geo_capability.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The client stores this id, keys are issued to it and the session is opened on it, so key, device
// and session belong together on the panel.
const char* const kDeviceId = "0123456789abcdef0123456789abcdef";

// Keys as the panel issues them to (airport, device); counts the forced refreshes.
class PanelKeyIssuer : public ClientKeyIssuer {
 public:
  PanelKeyIssuer(const test::TestPanel& panel, Clock& clock) : panel_(panel), clock_(clock) {}
  QCoro::Task<IssuedClientKey> issue(bool forceRefresh) override {
    // The bool adds 1 for a forced call and 0 otherwise. It is counted before the wait, so a
    // refresh that is still held already shows in the count.
    forced += forceRefresh;
    if (forceRefresh && holdForced) co_await clock_.sleep(*holdForced);
    const json issued = panel_.control("/keys/issue", {{"device_id", kDeviceId}});
    // The issue time comes from the fake clock in whole epoch seconds. An "expires_at" that is not
    // an integer, such as null, gives a record without an expiry.
    ClientKeyRecord record{issued["key_id"].get<std::string>(), ClientKeySource::remote,
                           std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count(),
                           issued["expires_at"].is_number_integer() ? std::optional(issued["expires_at"].get<std::int64_t>())
                                                                    : std::nullopt};
    co_return IssuedClientKey{*base64Decode(issued["key"].get<std::string>()), std::move(record)};
  }
  int forced = 0;
  // Leave it empty for an immediate answer. With a value, a forced refresh stays open until the
  // test advances the clock that far.
  std::optional<std::chrono::milliseconds> holdForced;  // on the fake clock

 private:
  const test::TestPanel& panel_;
  Clock& clock_;
};

// A signed-in account: the airport's scope, the stored device id, the panel's session token.
class SignedInSession : public PanelSession {
 public:
  SignedInSession(AirportService& airport, KeyManager& keys) : airport_(airport), keys_(keys) {}
  // The login never changes within these tests, so the generation is constant.
  std::int64_t loginGeneration() const override { return 1; }
  // A copy: QCoro's co_return moves from any non-const lvalue it is given.
  QCoro::Task<std::optional<std::string>> getSessionToken() override { co_return std::optional<std::string>(token); }
  QCoro::Task<ClientMutationScope> identityScopeSnapshot() override {
    // The signed-in scope is the pre-auth scope plus the device id, so both follow the airport's
    // current state in the same way.
    ClientMutationScope scope = preAuthScopeSnapshot();
    scope.deviceId = kDeviceId;
    co_return scope;
  }
  ClientMutationScope preAuthScopeSnapshot() const override {
    // Read from the airport on each call: the generation and the trusted-origin flag reflect the
    // moment of the snapshot, so one taken before the cold start can differ from one taken after
    // it.
    return {airport_.airportId(), "", airport_.configGeneration(), airport_.trustedApiOrigin().has_value()};
  }
  QCoro::Task<ClientAuthority> requestSessionCredentials(ClientMutationRoute route) override {
    ClientAuthority authority;
    // Only the session route carries the token and the account owner; any other route gets the key
    // and its id alone.
    if (route == ClientMutationRoute::session) {
      authority.sessionToken = token;
      authority.accountOwner = owner;
    }
    // The key is awaited first, because the record read on the next line is dereferenced and has
    // to exist by then.
    authority.key = co_await keys_.currentKey();
    authority.keyId = keys_.currentKeyRecord()->keyId;
    co_return authority;
  }
  std::optional<std::string> cachedDeviceId() const override { return kDeviceId; }

  // Empty until signIn fills it together with the owner; a query sent before that has no session.
  std::optional<std::string> token;
  std::string owner;

 private:
  AirportService& airport_;
  KeyManager& keys_;
};

// The client's side: one secure store and the panel services over it, built as the application
// builds them, for the panel at the given origins.
struct Client {
  // Two callbacks built here capture this, and the services hold references to sibling members, so
  // a Client has to stay at one address for its whole life. The fixture therefore keeps it behind
  // a unique_ptr.
  Client(test::TempDir& dir, test::FakeClock& clock, const test::TestPanel& panel, ZuvavOroz& core,
         std::vector<std::string> origins)
      : clock(clock),
        store(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()),
        tls(panel.caPem()),
        httpDefaults(tls),
        airport(*store.store, clock, airportOptions(panel, core, std::move(origins))),
        session(airport, keys),
        queryScope(airport, session),
        envelopeCore(core),
        http{{ClientBootstrapTransportMode::v3Required, clock, keys, *store.store, rhttp, middleware, queryScope,
              envelopeCore}},
        mutations({http, airport, core, geo, session, journal, clock}),
        actions({http, airport, core, session, recovery, geo, clock,
                 [this](std::string action, json params, std::int64_t generation, std::optional<json> selection,
                        MutationResultCallback callback, std::shared_ptr<RequestScope> scope) {
                   // This callback is how the action client reaches the mutation service; the
                   // heartbeat test depends on it. It captures this rather than a copy, so it uses
                   // the member declared just before actions.
                   return mutations.sendAction(std::move(action), std::move(params), generation, std::move(selection),
                                               std::move(callback), std::move(scope));
                 }}) {
    // The store has to be initialized before the device id is written, and both happen before a
    // test can use any of the services.
    test::waitFor(store.store->ensureInitialized());
    test::waitFor(store.store->write("device_id", kDeviceId));
  }

  // Called from the initializer of airport, while the members declared after it do not exist yet.
  // The callbacks may therefore rely only on httpDefaults and clock, which are declared earlier.
  AirportService::Options airportOptions(const test::TestPanel& panel, ZuvavOroz& core,
                                         std::vector<std::string> origins) {
    AirportService::Options options;
    options.transportMode = ClientBootstrapTransportMode::v3Required;
    options.defaultAirportId = panel.airportId();
    // Each call makes a new HTTP client over the shared defaults, so the bootstrap requests use
    // the same TLS setup without going through rhttp.
    options.bootstrap = {std::move(origins), [this] { return std::make_shared<PlatformAddressHintHttpClient>(httpDefaults); }};
    options.resolveProviderSelection = [this, &core](std::optional<json> contract, std::string airportId,
                                                     std::string installationId) {
      return resolveProviderSelection(core, this->clock, std::move(contract), std::move(airportId),
                                      std::move(installationId));
    };
    // The cold start is tried once: its retries are the airport service's own tests.
    options.retryDelays = {};
    return options;
  }

  // Members are built in the order of declaration and destroyed in reverse, whatever the order of
  // the constructor's list. A service that takes another one by reference must stay below it: http
  // needs rhttp and envelopeCore, and actions needs mutations.
  test::FakeClock& clock;
  test::StoreProcess store;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  SecureSocketContextProvider tls;
  PlatformHttpClientDefaults httpDefaults;
  AirportService airport;
  SignedInSession session;
  AirportQueryScope queryScope;
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, "AIRPORT_00000000000A"};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient rhttp{clock, resolver, tls, pinning, reality};
  MiddlewareManager middleware;
  ZuvavOrozEnvelopeExtensionCore envelopeCore;
  EncryptedHttpClient http;
  // Geo support is present but empty: a null first argument, one callback that finds nothing and
  // one that ignores its text.
  GeoCapability geo{{nullptr, [](const std::string&) { return std::optional<std::string>(); }, [](std::string_view) {}}};
  test::InMemoryClientMutationJournal journal;
  SingleAttemptRecovery recovery;
  ClientMutationService mutations;
  ActionClient actions;
};

class PanelApiEndToEnd : public testing::Test {
 protected:
  PanelApiEndToEnd() {
    // The panel is not given the fake clock, so the clock starts at the real time to keep the
    // times on both sides comparable.
    clock.setNow(std::chrono::system_clock::now());
    // Loaded once here, because every client of a test shares this core.
    test::waitFor(standIn.core().initialize());
  }
  // The legacy paths are never asked for in this build.
  static void expectNoLegacyRequests(const test::TestPanel& p) {
    const json log = p.controlGet("/log");
    // With position 0, rfind matches only at the start: "/api/v2/x" gives 0 and fails, "/api/v3/x"
    // gives npos and passes.
    for (const auto& entry : log["entries"])
      EXPECT_NE(entry["path"].get<std::string>().rfind("/api/v2/", 0), 0u) << entry.dump();
  }

  std::unique_ptr<Client> client(const test::TestPanel& p, std::vector<std::string> origins = {}) {
    // All clients of a test share one directory and so one store file, which lets a later client
    // find the bootstrap an earlier one cached. Without explicit origins the panel's own are used.
    auto c = std::make_unique<Client>(dir, clock, p, standIn.core(), origins.empty() ? p.origins() : origins);
    auto issuer = std::make_unique<PanelKeyIssuer>(p, clock);
    // The key manager takes ownership on the next line, so the plain pointer is kept first. It is
    // valid only while that client lives; the index follows the order in which clients were made.
    issuers.push_back(issuer.get());
    c->keys.setClientKeyIssuer(std::move(issuer));
    return c;
  }
  // A panel account with an open session on the client's device.
  void signIn(Client& c) {
    // The account is made on the fixture's own panel, so the client must have been built for that
    // one. The order matters: the device and the session both need the new user's id.
    const json user = panel.control("/users", {{"email", "e2e@example.com"}, {"password", "secret-pass"}});
    panel.control("/devices", {{"user_id", user["id"]}, {"device_id", kDeviceId}});
    c.session.token = panel.control("/sessions/open", {{"user_id", user["id"]}, {"device_id", kDeviceId}})["token"];
    // The owner is the numeric user id as decimal text, so id 7 becomes "7".
    c.session.owner = std::to_string(user["id"].get<int>());
  }
  void coldStart(Client& c) {
    const AirportLoadResult result = test::waitFor(c.airport.initGuarded());
    ASSERT_TRUE(result.ok) << (result.error ? enumName(*result.error) : "");
  }
  json log() const { return panel.controlGet("/log")["entries"]; }
  // Keeps the order of the panel's log, so index 0 is the first request for the action and a
  // resend comes after the request it repeats.
  std::vector<json> entriesFor(const std::string& action) const {
    std::vector<json> out;
    for (const auto& entry : log())
      if (entry["action"] == action) out.push_back(entry);
    return out;
  }
  // Header names are compared without regard to case, and the first match wins. A missing header
  // gives none, which differs from an empty value.
  static std::optional<std::string> header(const json& entry, const std::string& name) {
    for (const auto& pair : entry["headers"])
      if (QString::fromStdString(pair[0].get<std::string>()).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
        return pair[1].get<std::string>();
    return std::nullopt;
  }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  std::vector<PanelKeyIssuer*> issuers;
};

TEST_F(PanelApiEndToEnd, ColdStartFromTheSecondOriginThenASealedQuery) {
  // The fault covers the bootstrap path of the first origin only, so a successful start must have
  // moved on to another origin.
  panel.control("/faults", {{"kind", "status"}, {"status", 503}, {"path", "/api/v3/client/bootstrap"},
                            {"origin", panel.origins()[0]}});
  auto c = client(panel);
  coldStart(*c);
  ASSERT_TRUE(c->airport.config());
  // A missing selection or decision becomes an empty string here, so the test fails on the
  // comparison and does not throw.
  EXPECT_EQ(c->airport.config()->providerApiSelection.value_or(json::object()).value("decision", ""), "use_v3");
  EXPECT_TRUE(c->airport.trustedApiOrigin().has_value());
  signIn(*c);

  const json data = test::waitFor(c->actions.query("user.info"));

  // The panel opened what the client sealed, and the client opened what the panel sealed.
  const auto sent = entriesFor("user.info");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/v3/client/query");
  EXPECT_EQ(sent[0]["request"]["a"], "user.info");
  EXPECT_EQ(sent[0]["request"]["s"], *c->session.token);
  EXPECT_EQ(sent[0]["answer"]["d"], data);
  // Without this check, two empty answers would satisfy the comparison above.
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(header(sent[0], "X-Key-ID"), c->keys.currentKeyRecord()->keyId);
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, KeyRefreshesOnceForAnInvalidKeyAndOnceForTwoQueriesMeetingAnExpiredOne) {
  auto c = client(panel);
  coldStart(*c);
  signIn(*c);
  (void)test::waitFor(c->actions.query("user.info"));
  // The baseline: the first key was obtained without force, so every later count comes from a
  // refused key.
  ASSERT_EQ(issuers[0]->forced, 0);

  panel.control("/faults", {{"kind", "code"}, {"code", 1001}, {"action", "user.info"}});
  (void)test::waitFor(c->actions.query("user.info"));
  EXPECT_EQ(issuers[0]->forced, 1);
  const auto invalid = entriesFor("user.info");
  // One ordinary query, the refused one and its resend make 3, so indexes 1 and 2 are the pair to
  // compare.
  ASSERT_EQ(invalid.size(), 3u);
  EXPECT_NE(invalid[1]["body"]["iv"], invalid[2]["body"]["iv"]) << "the resend is sealed afresh";
  // A new key id shows that the resend used the refreshed key and not the refused one.
  EXPECT_NE(header(invalid[1], "X-Key-ID"), header(invalid[2], "X-Key-ID"));

  // Both answers reach the client while the first refresh is still running.
  panel.control("/faults", {{"kind", "code"}, {"code", 1005}, {"action", "user.info"}, {"times", 2}});
  // The first refresh now stays open for five seconds of fake time, so the second query can meet
  // the expired key while it runs.
  issuers[0]->holdForced = 5s;
  auto first = c->actions.query("user.info");
  auto second = c->actions.query("user.info");
  // Three requests from before plus the two new ones make 5.
  test::waitUntil([&] { return entriesFor("user.info").size() == 5; });
  // The log shows only that the panel has both requests. This condition never holds, so the call
  // simply lets 300 ms of real time pass for the answers to be handled.
  test::waitUntil([] { return false; }, 300ms);
  // Ends the hold; until then neither query can finish, so both waits have to come after it.
  clock.advance(5s);
  (void)test::waitFor(std::move(first));
  (void)test::waitFor(std::move(second));
  // The count is cumulative: 1 from the invalid key plus 1 shared refresh. Separate refreshes
  // would give 3.
  EXPECT_EQ(issuers[0]->forced, 2) << "the two queries shared one refresh";
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, HeartbeatGoesAsAMutationWithTheCapabilityHeaders) {
  auto c = client(panel);
  coldStart(*c);
  signIn(*c);

  (void)test::waitFor(c->actions.query("device.heartbeat"));

  const auto sent = entriesFor("device.heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  // A mutation goes to the same path as a query, so here the headers below tell the two apart.
  EXPECT_EQ(sent[0]["path"], "/api/v3/client/query");
  EXPECT_EQ(header(sent[0], "X-Client-Operation-Receipt"), "completed-v1");
  EXPECT_EQ(header(sent[0], "X-Client-Entitlement-Generation"), "1");
  EXPECT_EQ(c->journal.persists, 0) << "a check-class mutation is never journaled";
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, CachedBootstrapServesTheColdStartWithoutThePanelAndANotFoundDeletesIt) {
  // Copied while the panel still runs, so the second client can be pointed at the same addresses
  // after the stop.
  const std::vector<std::string> origins = panel.origins();
  {
    // The block destroys this client before the next one opens the same store file.
    auto c = client(panel);
    coldStart(*c);
  }
  // Checked before the stop, because the log is read from the running panel.
  expectNoLegacyRequests(panel);
  panel.stop();
  {
    auto c = client(panel, origins);
    coldStart(*c);
    EXPECT_TRUE(c->airport.usesFallbackBootstrap());
  }

  test::TestPanel next;
  // No origin is named, so the fault applies to each of them, and the count of 8 leaves room for
  // several bootstrap requests.
  next.control("/faults", {{"kind", "status"}, {"status", 404}, {"path", "/api/v3/client/bootstrap"}, {"times", 8}});
  auto c = client(next);
  // The store still holds the bootstrap cached from the first panel. An unreachable panel lets the
  // client fall back to it, but a 404 is an answer, so the load fails.
  EXPECT_FALSE(test::waitFor(c->airport.initGuarded()).ok);
  EXPECT_EQ(test::waitFor(c->store.store->readJsonMap(AirportService::kBootstrapCacheKey)), std::nullopt);
  expectNoLegacyRequests(next);
}

}  // namespace
}  // namespace kq
