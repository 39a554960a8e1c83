/*
 * Runs the fetch end to end against a local HTTP server, with a temporary store and a fake clock.
 * The fixture wires the real HTTP client into the fetcher and replaces the provider resolver with
 * one that records its arguments and answers "use_v2". Two tables cover the failing V2 answers and
 * the forms a contract answer can take. The single tests cover a contract carried in the
 * configuration and the refusal outside the legacy mode. Handlers must be registered on the server
 * before a fetch runs.
 */
#include "client/panel/legacy_config_fetch.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/secure_socket_context.h"
#include "client/panel/testing/bootstrap_fixture.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::HttpResponse;
using test::kTestAirportId;

constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

// The configuration part of the shared bootstrap fixture plus an invite domain. Tests that need a
// contract inside it add one themselves.
ordered_json v2Data() {
  ordered_json data = test::validBootstrapDocument()["config"];
  data["invite_domain"] = "panel.example";
  return data;
}

// The legacy fetch against a plain loopback panel, sent by the client's own HTTP client.
class LegacyConfigFetchTest : public ::testing::Test {
 protected:
  // The device ID is written first, since the fetch reads it from the store for its headers and
  // for the resolver. The fixed time is what the stored timestamp is later compared with.
  LegacyConfigFetchTest() : process(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()) {
    test::waitFor(store().ensureInitialized());
    test::waitFor(store().write("device_id", kDeviceId));
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  SecureStorage& store() { return *process.store; }

  // The service shares the fixture's store, so what it saves can be read back through store().
  std::unique_ptr<AirportService> service(ClientBootstrapTransportMode mode) {
    AirportService::Options o;
    o.transportMode = mode;
    o.defaultAirportId = kTestAirportId;
    return std::make_unique<AirportService>(store(), clock, std::move(o));
  }
  // The returned fetcher keeps a reference to `s` and lambdas that capture the fixture, so both
  // must outlive it.
  LegacyConfigFetch fetcher(AirportService& s) {
    LegacyConfigFetch::Options o;
    o.defaultApiEndpoint = server.url("");
    // Request paths start with a slash. One left at the end of the endpoint would double it, and
    // the path would no longer equal the registered one.
    if (o.defaultApiEndpoint.ends_with('/')) o.defaultApiEndpoint.pop_back();
    o.get = [this](std::string url, HttpHeaders headers) { return http.get(std::move(url), std::move(headers)); };
    o.resolveProviderSelection = [this](std::optional<ordered_json> contract, std::string airportId,
                                        std::string installationId) -> QCoro::Task<ordered_json> {
      // Recorded as a JSON array of contract, airport ID and installation ID. A missing contract
      // becomes null, so tests can compare it like any other value.
      selectionAsked.push_back({contract.value_or(nullptr), airportId, installationId});
      co_return ordered_json{{"decision", "use_v2"}, {"reason_code", "test"}};
    };
    return LegacyConfigFetch(s, store(), std::move(o));
  }
  void serveV2(HttpResponse answer) {
    server.on("GET", "/api/v2/bootstrap", [answer](const test::HttpRequest&) { return answer; });
  }
  // Counts by exact path, whatever the method.
  std::size_t requestsTo(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  // "ok", or the failure's text form.
  std::string outcome(LegacyConfigFetch& f) {
    try {
      test::waitFor(f.fetchV2Config());
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Declaration order matters: the store process is built from `dir` and `clock`, the resolver
  // from `clock` and `noAirport`, the TLS provider from `ca`, and the HTTP client from all its
  // helpers. Destruction runs in reverse, so no helper goes before its user.
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process;
  test::HttpServer server;
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, kTestAirportId};
  test::TestCa ca;
  SecureSocketContextProvider tls{ca.certificate().certPem};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  std::vector<ordered_json> selectionAsked;
};

// One V2 answer and the text that fetchV2Config's exception must give for it.
struct FailureRow {
  const char* name;
  HttpResponse answer;
  const char* expected;  // the failure's text form, or its beginning when it ends in "*"
};

class LegacyConfigFetchFailures : public LegacyConfigFetchTest, public ::testing::WithParamInterface<FailureRow> {};

// Each row gets a fresh fixture, so a stored configuration could only come from the fetch under
// test.
TEST_P(LegacyConfigFetchFailures, AnswerEndsInTheTablesFailureAndNothingIsStored) {
  serveV2(GetParam().answer);
  auto s = service(ClientBootstrapTransportMode::legacy);
  auto f = fetcher(*s);
  const std::string expected = GetParam().expected;
  const std::string got = outcome(f);
  // The star is dropped and the rest compared as a prefix, for messages that end in the JSON
  // parser's own wording.
  if (expected.ends_with('*'))
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1))) << got;
  else
    EXPECT_EQ(got, expected);
  EXPECT_EQ(test::waitFor(store().readJsonMap(LegacyConfigFetch::kConfigKey)), std::nullopt);
  // The answer is checked before the contract is looked for, so a failed V2 answer must not lead
  // to a second request.
  EXPECT_EQ(requestsTo("/api/v3/client/contract"), 0u);
}

// The rows follow the order of the checks: HTTP status, JSON syntax, top-level type, then code.
// Code 4001 wins over the message "x" sent with it, while 5000 shows its message "busy". In
// "noCode" a valid data object is not enough, because success needs an explicit code 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyConfigFetchFailures,
    ::testing::Values(
        FailureRow{"status", {.status = 503}, "Exception: HTTP 503"},
        FailureRow{"notJson", HttpResponse::text(200, "<html>"), "Exception: Invalid JSON response: *"},
        FailureRow{"notObject", HttpResponse::json(200, "[1]"), "Exception: Invalid response format: expected JSON object"},
        FailureRow{"dataNotObject", HttpResponse::json(200, R"({"code":0,"data":[]})"), "Exception: Invalid config data format"},
        FailureRow{"invalidAirport", HttpResponse::json(200, R"({"code":4001,"message":"x"})"), "无效的机场编号"},
        FailureRow{"suspended", HttpResponse::json(200, R"({"code":4002})"), "机场服务已暂停"},
        FailureRow{"otherWithoutMessage", HttpResponse::json(200, R"({"code":4003})"), "Exception: Unknown error"},
        FailureRow{"otherWithMessage", HttpResponse::json(200, R"({"code":5000,"message":"busy"})"), "Exception: busy"},
        FailureRow{"noCode", HttpResponse::json(200, R"({"data":{}})"), "Exception: Unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the contract already in the data, one V2 request is enough. The test follows that contract
// into the config, the resolver's arguments and the store.
TEST_F(LegacyConfigFetchTest, CarriedContractIsUsedWithoutAContractRequestAndTheConfigIsStored) {
  ordered_json data = v2Data();
  data["provider_v3_contract"] = {{"revision", 7}};
  serveV2(test::jsonAnswer({{"code", 0}, {"data", data}}));
  auto s = service(ClientBootstrapTransportMode::legacy);
  auto f = fetcher(*s);

  const AirportConfig config = test::waitFor(f.fetchV2Config());
  EXPECT_EQ(config.airportId, kTestAirportId);
  EXPECT_EQ(config.providerV3Contract, (ordered_json{{"revision", 7}}));
  EXPECT_EQ(valueAt(*config.providerApiSelection, "decision"), "use_v2");
  EXPECT_EQ(requestsTo("/api/v3/client/contract"), 0u);
  ASSERT_EQ(selectionAsked.size(), 1u);
  // The device ID written by the fixture reaches the resolver as the installation ID.
  EXPECT_EQ(selectionAsked[0], (ordered_json{{{"revision", 7}}, kTestAirportId, kDeviceId}));

  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const auto& request = requests.front();
  EXPECT_EQ(request.header("X-Airport-ID"), kTestAirportId);
  EXPECT_EQ(request.header("X-Device-ID"), kDeviceId);
  // The fixture leaves clientVersion at its default, which is build::kAppVersion, so this literal
  // has to change together with that constant.
  EXPECT_EQ(request.header("X-Client-Version"), "1.2.52");
  EXPECT_EQ(test::waitFor(store().readJsonMap(LegacyConfigFetch::kConfigKey)), config.toJson());
  // The fake clock's time in whole seconds, stored as text.
  EXPECT_EQ(test::waitFor(store().read(LegacyConfigFetch::kConfigTimestampKey)), "1700000000");
  EXPECT_FALSE(s->configLoaded()) << "applying is the caller's business";
}

// One answer of the contract endpoint and the contract that must come out of it.
struct ContractRow {
  const char* name;
  HttpResponse answer;
  ordered_json expected;  // what the selection is asked with; null for no contract
};

class LegacyContract : public LegacyConfigFetchTest, public ::testing::WithParamInterface<ContractRow> {};

// The V2 data carries no contract here, so exactly one contract request is expected, even when its
// answer is unusable. The fetch must still succeed, with null standing for no contract on both
// sides.
TEST_P(LegacyContract, MissingContractIsFetchedBesideTheConfiguration) {
  serveV2(test::jsonAnswer({{"code", 0}, {"data", v2Data()}}));
  const HttpResponse answer = GetParam().answer;
  server.on("GET", "/api/v3/client/contract", [answer](const test::HttpRequest&) { return answer; });
  auto s = service(ClientBootstrapTransportMode::legacy);
  auto f = fetcher(*s);

  const AirportConfig config = test::waitFor(f.fetchV2Config());
  ASSERT_EQ(selectionAsked.size(), 1u);
  EXPECT_EQ(selectionAsked[0][0], GetParam().expected);
  EXPECT_EQ(config.providerV3Contract.value_or(nullptr), GetParam().expected);
  EXPECT_EQ(requestsTo("/api/v3/client/contract"), 1u);
}

// Trailing spaces keep the JSON valid while setting its exact byte size. The text itself has 32
// bytes, so 65536 adds 65504 spaces. A `size` below 32 would wrap the unsigned subtraction.
std::string paddedContract(std::size_t size) {
  std::string text = R"({"code":0,"data":{"revision":2}})";
  text.append(size - text.size(), ' ');
  return text;
}

// "failedWrapper" expects the whole answer, since only code 0 with an object in data is unpacked.
// "atLimit" and "overLimit" differ by one byte on either side of kMaxContractBytes.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyContract,
    ::testing::Values(
        ContractRow{"wrapped", HttpResponse::json(200, R"({"code":0,"data":{"revision":2}})"), {{"revision", 2}}},
        ContractRow{"bare", HttpResponse::json(200, R"({"revision":3})"), {{"revision", 3}}},
        ContractRow{"failedWrapper", HttpResponse::json(200, R"({"code":9,"data":{"r":1}})"),
                    {{"code", 9}, {"data", {{"r", 1}}}}},
        ContractRow{"atLimit", HttpResponse::json(200, paddedContract(65536)), {{"revision", 2}}},
        ContractRow{"overLimit", HttpResponse::json(200, paddedContract(65537)), nullptr},
        ContractRow{"notObject", HttpResponse::json(200, "[1]"), nullptr},
        ContractRow{"notJson", HttpResponse::text(200, "nope"), nullptr},
        ContractRow{"status", {.status = 404}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Both senders are tried in the V3 mode: legacyGet throws, while fetchLegacyContract swallows the
// same refusal and gives none.
TEST_F(LegacyConfigFetchTest, LegacySenderRefusesOutsideTheLegacyMode) {
  auto s = service(ClientBootstrapTransportMode::v3Required);
  auto f = fetcher(*s);
  try {
    test::waitFor(f.legacyGet("/api/v2/bootstrap", {}));
    FAIL() << "sent outside the legacy mode";
  } catch (const AirportBootstrapUnsupportedException& e) {
    EXPECT_EQ(e.detail(), "legacy_transport_disabled");
    EXPECT_EQ(e.error(), AirportConfigError::fetchFailed);
  }
  EXPECT_EQ(test::waitFor(f.fetchLegacyContract(kDeviceId)), std::nullopt);
  // The mode is checked before the HTTP client is called, so nothing may have reached the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kq
