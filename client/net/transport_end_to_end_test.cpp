// The transport's route through the native core end to end: the stand-in core of this build checks
// the local test panel's signed documents, the document is refreshed from the panel over HTTPS, and
// panel requests that the core cannot carry fall back to HTTPS only where the document allows it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/core/testing/core_variant.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/address_hint_http_client.h"
#include "client/net/api_dns_resolver.h"
#include "client/net/api_reality_service.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/net_settings.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kBootstrapPath = "/api/v3/client/bootstrap";

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The refresh document: enabled for this platform and the panel's origins, one relay on a closed
// loopback port (the stand-in core carries nothing anyway).
json refreshPayload(const test::TestPanel& panel, std::int64_t revision, std::optional<bool> httpsFallback) {
  json payload = {
      {"enabled", true},
      {"entries",
       {{{"address", "127.0.0.1"},
         {"fingerprint", "chrome"},
         {"port", 9},
         {"public_key", std::string(43, 'A')},
         {"server_name", "relay.example"},
         {"short_id", "ab"}}}},
      {"expires_at", unixSeconds(std::chrono::system_clock::now()) + 86400},
      {"origins", panel.origins()},
      {"platforms", {std::string(net_settings::kPlatformName)}},
      {"revision", revision},
      {"schema", "api-transport@1"},
      {"scope", panel.airportId()}};
  if (httpsFallback) payload["https_fallback"] = *httpsFallback;
  return payload;
}

std::size_t requestsOn(const test::TestPanel& panel, const std::string& path) {
  std::size_t n = 0;
  const json log = panel.controlGet("/log");
  for (const json& entry : log["entries"]) n += entry["path"] == path;
  return n;
}

class TransportEndToEnd : public ::testing::Test {
 protected:
  TransportEndToEnd() : store(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()) {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(store.store->ensureInitialized());
  }
  ~TransportEndToEnd() override {
    test::waitUntil([] { return workersInFlight() == 0; });
    test::drainEvents();
  }

  HttpHeaders airportHeader() const { return {{"X-Airport-ID", panel.airportId()}}; }
  // The panel signs the payload and serves it from now on; answers the signed document.
  json publish(std::int64_t revision, std::optional<bool> httpsFallback) {
    return panel.control("/transport-document", {{"payload", refreshPayload(panel, revision, httpsFallback)}});
  }
  // A build whose built-in bundle carries the given document under the panel's signing key.
  ApiRealityService& build(const json& builtInDocument) {
    const ApiTransportBundle panelBundle = ApiTransportBundle::decode(panel.transportBundle());
    const std::string text =
        json{{"document", builtInDocument}, {"public_key", base64Encode(panelBundle.signingKey)}}.dump();
    reality = std::make_unique<ApiRealityService>(ApiRealityServiceParts{
        .clock = clock,
        .core = core.core(),
        .airportId = panel.airportId(),
        .transportBundle = base64Encode(std::vector<std::uint8_t>(text.begin(), text.end())),
        .resolveHost = [this](std::string host) { return dns.lookup(std::move(host)); },
        .forgetHost = [this](const std::string& host) { dns.invalidate(host); },
        .readStored = [this](std::string key) { return store.store->readJsonMap(std::move(key)); },
        .writeStored = [this](std::string key, json value) {
          return store.store->writeJson(std::move(key), std::move(value));
        },
        .httpClients = QtPlatformHttpClient::factory(httpDefaults)});
    http = std::make_unique<RhttpClient>(clock, names, tls, pinning, *reality);
    return *reality;
  }
  // A refresh is due again once the last one's six hours have passed.
  void refresh() {
    clock.advance(ApiRealityService::kRefreshAfterSuccess + 1s);
    test::waitFor(reality->fetchTransportConfig());
  }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess store;
  test::CoreVariant core{""};
  SecureSocketContextProvider tls{panel.caPem()};
  PlatformHttpClientDefaults httpDefaults{tls};
  NoAirportConfiguration noAirport;
  NameResolver names{clock, noAirport, panel.airportId()};
  ApiDnsResolver dns{clock, names, QtPlatformHttpClient::factory(httpDefaults), std::nullopt};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  std::unique_ptr<ApiRealityService> reality;
  std::unique_ptr<RhttpClient> http;
};

TEST_F(TransportEndToEnd, DocumentsComeThroughTheCoreAndRequestsFallBackOnlyWhereAllowed) {
  // The built-in bundle verifies through the core.
  ApiRealityService& route = build(publish(2, std::nullopt));
  test::waitFor(route.loadBuiltInDocument());
  ASSERT_TRUE(route.currentDocument());
  EXPECT_EQ(route.currentDocument()->revision(), 2);

  // A refresh: the core carries nothing, so the document comes over HTTPS, and is stored.
  publish(3, std::nullopt);
  test::waitFor(route.fetchTransportConfig());
  ASSERT_EQ(route.currentDocument()->revision(), 3);
  const auto stored = test::waitFor(store.store->readJsonMap(route.storageKey()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse((*stored)["payload"].get<std::string>())["revision"], 3);

  // An eligible panel request: declined by the core, sent over HTTPS.
  const std::string url = panel.origins()[0] + kBootstrapPath;
  const HttpResponseData answer = test::waitFor(http->get(url, airportHeader()));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(requestsOn(panel, kBootstrapPath), 1u);

  // A document that forbids the fallback: the request fails and nothing reaches the panel.
  publish(4, false);
  refresh();
  ASSERT_EQ(route.currentDocument()->revision(), 4);
  EXPECT_THROW(test::waitFor(http->get(url, airportHeader())), ApiRealityFallbackDisabledException);
  EXPECT_EQ(requestsOn(panel, kBootstrapPath), 1u);
}

TEST_F(TransportEndToEnd, WithTheFirstOriginUnavailableTheSecondAnswersTheBootstrap) {
  ApiRealityService& route = build(publish(2, std::nullopt));
  test::waitFor(route.loadBuiltInDocument());
  const auto& origins = panel.origins();
  panel.control("/faults", {{"kind", "status"}, {"status", 503}, {"path", kBootstrapPath}, {"origin", origins[0]}});

  auto client = AddressHintHttpClient::factory(httpDefaults, route, clock)();
  client->setAlternateOrigins({origins[1]});
  PlatformHttpRequest request;
  request.url = origins[0] + kBootstrapPath;
  request.headers = airportHeader();
  const PlatformHttpResponse response = test::waitFor(client->send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.url.starts_with(origins[1]));
  std::string body;
  while (auto piece = test::waitFor(client->readBody())) body += *piece;
  EXPECT_EQ(json::parse(body)["config"]["service_id"], panel.airportId());
  client->close();
  EXPECT_EQ(requestsOn(panel, kBootstrapPath), 2u);
}

}  // namespace
}  // namespace kq
