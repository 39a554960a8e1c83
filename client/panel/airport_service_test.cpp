/*
 * Drives AirportService against a secure store in a temporary directory, two scripted panel
 * servers and a virtual clock. The fixture supplies the options, the server answers and the cache
 * records; a test alters what it needs, builds its own service, waits for the returned task and
 * then checks the result together with the generation, the trusted origin and the requests the
 * servers saw. Server 0 is the origin asked first and server 1 the next, so failing the first
 * shows how the search moves on. Retries wait on the virtual clock, so a test that expects them
 * has to advance it while the task is running.
 */
#include "client/panel/airport_service.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/panel/testing/bootstrap_fixture.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::kTestAirportId;

class AirportServiceTest : public ::testing::Test {
 protected:
  // Waits until the store is initialised, so a test body can write a cache record or a device id
  // before it makes a service.
  AirportServiceTest() : process(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()) {
    test::waitFor(store().ensureInitialized());
  }
  SecureStorage& store() { return *process.store; }
  AirportService::Options options() {
    AirportService::Options o;
    o.transportMode = ClientBootstrapTransportMode::v3Required;
    o.defaultAirportId = kTestAirportId;
    o.bootstrap = peers.transport();
    // Each question is recorded as a JSON list of contract (null when absent), airport id and
    // installation id, so the installation id is at index 2. The lambda captures the fixture,
    // which has to outlive every service made from these options.
    o.resolveProviderSelection = [this](std::optional<ordered_json> contract, std::string airportId,
                                        std::string installationId) -> QCoro::Task<ordered_json> {
      selectionAsked.push_back({contract.value_or(nullptr), airportId, installationId});
      co_return ordered_json{{"decision", "use_v3"}, {"reason_code", "ok"}};
    };
    return o;
  }
  std::unique_ptr<AirportService> service(AirportService::Options o) {
    return std::make_unique<AirportService>(store(), clock, std::move(o));
  }
  // A later call for the same server replaces the earlier answer; the refresh tests rely on this
  // to change the document under a running service.
  void serveDocument(std::size_t i, ordered_json document = test::validBootstrapDocument()) {
    peers.server(i).on("GET", "/api/v3/client/bootstrap",
                       [document](const test::HttpRequest&) { return test::jsonAnswer(document); });
  }
  // Counts by path, because the same server may also be asked for the contract. The comparison
  // adds 1 for a match and 0 otherwise.
  std::size_t bootstrapRequests(std::size_t i) {
    std::size_t n = 0;
    for (const auto& r : peers.server(i).requests()) n += r.path == "/api/v3/client/bootstrap";
    return n;
  }
  // A 503 counts as a passing failure: the search goes on to the next origin, and the service may
  // retry, use its cache or keep the configuration it has.
  void unavailable() {
    for (std::size_t i = 0; i < 2; ++i)
      peers.server(i).on("GET", "/api/v3/client/bootstrap",
                         [](const test::HttpRequest&) { return test::HttpResponse{.status = 503}; });
  }
  std::optional<ordered_json> cacheRecord() { return test::waitFor(store().readJsonMap(AirportService::kBootstrapCacheKey)); }
  void writeCache(ordered_json record) {
    test::waitFor(store().writeJson(AirportService::kBootstrapCacheKey, std::move(record)));
  }
  // Builds a record the service accepts as it stands, so a test that changes one field exercises
  // the check of that field alone. The configuration goes through fromJson and toJson to get the
  // form the service stores, not the form the server sends.
  ordered_json cacheRecordFor(const std::string& origin) {
    return {{"version", 1}, {"airport_id", kTestAirportId}, {"trusted_origin", origin},
            {"config", AirportConfig::fromJson(test::validBootstrapDocument()["config"]).toJson()}};
  }

  // Members are built in this order and destroyed in reverse. The store process takes dir and
  // clock, and the peers take clock, so these two must stay declared before them.
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process;
  test::BootstrapPeers peers{2, clock};
  std::vector<ordered_json> selectionAsked;
};

TEST_F(AirportServiceTest, AirportIdIsTheDefaultInThisBuild) {
  EXPECT_EQ(service(options())->airportId(), kTestAirportId);
  EXPECT_EQ(clientBootstrapTransportModeFromBuild(), ClientBootstrapTransportMode::v3Required);
  EXPECT_EQ(clientBootstrapTransportModeFrom("v3"), std::nullopt);
}

// The single 503 of the first origin leaves the answer to the second. The trusted origin, the
// contract request and the cache record must then all follow the origin that answered, not the one
// asked first.
TEST_F(AirportServiceTest, ColdStartAppliesTheBootstrapCachesItAndPublishesTheContract) {
  peers.server(0).enqueue({.status = 503});
  serveDocument(1);
  peers.server(1).on("GET", "/api/v3/client/contract",
                     [](const test::HttpRequest&) { return test::jsonAnswer({{"code", 0}, {"data", {{"revision", 1}}}}); });
  // Stored before the service starts, since the resolver must receive this value as the
  // installation id during the first bootstrap.
  test::waitFor(store().write("device_id", "0123456789abcdef0123456789abcdef"));
  auto s = service(options());
  std::vector<std::string> applied;
  s->addConfigListener([&](const AirportConfig& c) { applied.push_back(c.airportId); });

  EXPECT_EQ(test::waitFor(s->initGuarded()), (AirportLoadResult{true, std::nullopt}));
  EXPECT_EQ(s->configGeneration(), 1);
  EXPECT_EQ(s->trustedApiOrigin(), peers.origin(1));
  EXPECT_FALSE(s->usesFallbackBootstrap());
  // One entry, although the contract came from a second request: contract and selection are merged
  // in before the configuration is applied, so listeners never see a half-filled one.
  EXPECT_EQ(applied, std::vector<std::string>{kTestAirportId});
  EXPECT_TRUE(s->config()->features.sendVerify);
  EXPECT_EQ(s->config()->providerV3Contract, (ordered_json{{"revision", 1}}));
  EXPECT_EQ((*s->config()->providerApiSelection)["decision"], "use_v3");
  ASSERT_EQ(selectionAsked.size(), 1u);
  EXPECT_EQ(selectionAsked[0][2], "0123456789abcdef0123456789abcdef");

  const auto record = cacheRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["trusted_origin"], peers.origin(1));
  EXPECT_EQ((*record)["airport_id"], kTestAirportId);
  // The contract stays out of the record, so a start from the cache has none until a bootstrap
  // succeeds.
  EXPECT_FALSE((*record)["config"].contains("provider_v3_contract"));
}

// Each row sets a selection, a contract and a device id, then states the expected mark and whether
// the new selection is installed. A question is due only when the reason is the unknown
// installation, a contract is present and the device id is not blank.
TEST_F(AirportServiceTest, ReselectAsksAgainOnlyForASelectionThatLackedTheInstallation) {
  const ordered_json unknown{{"decision", "use_v2"}, {"reason_code", "provider_v3_installation_identity_unknown"}};
  struct Case {
    const char* name;
    std::optional<ordered_json> selection;
    bool contract;
    std::optional<std::string> deviceId;
    // Null makes the resolver replace the configuration while the question is open, instead of
    // giving a plain answer.
    std::function<QCoro::Task<ordered_json>()> answer;
    // None covers two cases: nothing was asked, or the answer came too late to count. The number
    // of questions tells them apart.
    std::optional<ProviderReselection> mark;
    bool applied;
  };
  // Derived through the same classification as the service's detail text, so the expected mark
  // doesn't depend on the wording of the label.
  const std::string failureLabel =
      ErrorCategory::of(std::make_exception_ptr(ProviderV3ContractIncompatibility("provider_v3_route_contract_invalid")))
          .label();
  // QCoro tasks start running at the call, so the captured selection is read before a temporary
  // closure is destroyed. The inner lambda must therefore not suspend before its co_return.
  const auto answering = [](ordered_json selection) {
    return [selection]() -> QCoro::Task<ordered_json> { co_return selection; };
  };
  const Case cases[] = {
      {"installation now known", unknown, true, "dev-1", answering({{"decision", "use_v3"}, {"reason_code", "ok"}}),
       ProviderReselection{"security.provider_v3_reselect.ready", "provider_api=use_v3 reason=ok"}, true},
      {"still V2", unknown, true, "dev-1", answering({{"decision", "use_v2"}, {"reason_code", "provider_v3_blocked"}}),
       ProviderReselection{"security.provider_v3_reselect.fallback", "provider_api=use_v2 reason=provider_v3_blocked"},
       false},
      {"selection fails", unknown, true, "dev-1",
       []() -> QCoro::Task<ordered_json> {
         throw ProviderV3ContractIncompatibility("provider_v3_route_contract_invalid");
         // Never reached, but it makes the lambda a coroutine: the exception then arrives when the
         // task is awaited, as from a real resolver, and not out of the call itself.
         co_return ordered_json();
       },
       ProviderReselection{"security.provider_v3_reselect.fallback", "error=" + failureLabel}, false},
      {"other V2 reason", ordered_json{{"decision", "use_v2"}, {"reason_code", "provider_v3_blocked"}}, true, "dev-1",
       answering({{"decision", "use_v3"}}), std::nullopt, false},
      {"no device id", unknown, true, "", answering({{"decision", "use_v3"}}), std::nullopt, false},
      {"a blank device id", unknown, true, " \t ", answering({{"decision", "use_v3"}}), std::nullopt, false},
      {"no contract", unknown, false, "dev-1", answering({{"decision", "use_v3"}}), std::nullopt, false},
      {"a new bootstrap meanwhile", unknown, true, "dev-1", nullptr, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto o = options();
    int asked = 0;
    AirportService* running = nullptr;
    // The resolver needs the service and the service needs the resolver, so it captures the
    // pointer by reference and the pointer is filled in once the service exists.
    o.resolveProviderSelection = [&](std::optional<ordered_json>, std::string, std::string installationId) {
      ++asked;
      EXPECT_EQ(installationId, "dev-1") << c.name;
      if (c.answer) return c.answer();
      // The configuration a bootstrap finishing now installs: the answer is for the one before.
      AirportConfig next = *running->config();
      // A changed name makes the configuration differ from the one the question was asked for,
      // while its copied selection still says "use_v2".
      next.airportName = "Renamed";
      running->setConfig(next);
      return answering({{"decision", "use_v3"}, {"reason_code", "ok"}})();
    };
    auto s = service(std::move(o));
    running = s.get();
    AirportConfig config = AirportConfig::fromJson(test::validBootstrapDocument()["config"]);
    config.airportId = kTestAirportId;
    config.providerApiSelection = c.selection;
    if (c.contract) config.providerV3Contract = ordered_json{{"revision", 1}};
    s->setConfig(config);
    // Read after setConfig, so that the check below measures the reselection alone.
    const auto generation = s->configGeneration();

    EXPECT_EQ(test::waitFor(s->reselectProviderWithDeviceId(c.deviceId)), c.mark) << c.name;
    // Groups as (mark or no answer) ? 1 : 0. The row with a new bootstrap expects one question but
    // no mark.
    EXPECT_EQ(asked, c.mark || !c.answer ? 1 : 0) << c.name;
    EXPECT_EQ((*s->config()->providerApiSelection)["decision"], c.applied ? "use_v3" : (*c.selection)["decision"])
        << c.name;
    // Only an installed "use_v3" adds a step. The last row calls setConfig during the question and
    // still expects the same number, so setConfig by itself doesn't move the generation.
    EXPECT_EQ(s->configGeneration(), generation + (c.applied ? 1 : 0)) << c.name;
  }
}

TEST_F(AirportServiceTest, GenerationMovesOnlyWhenTheConfigurationOrOriginChanges) {
  serveDocument(0);
  auto s = service(options());
  ASSERT_TRUE(test::waitFor(s->initGuarded()).ok);
  test::waitFor(s->refresh());
  EXPECT_EQ(s->configGeneration(), 1);  // the same bootstrap again: nothing fenced on it starts over

  ordered_json renamed = test::validBootstrapDocument();
  renamed["config"]["service_name"] = "Renamed";
  serveDocument(0, renamed);
  test::waitFor(s->refresh());
  EXPECT_EQ(s->configGeneration(), 2);
  EXPECT_EQ(s->config()->airportName, "Renamed");
}

// The default delays of 2 s and 5 s allow two retries after the first bootstrap, three in all. At
// two requests per origin each, the second server's count goes 2, 4, 6.
TEST_F(AirportServiceTest, ColdStartWithoutNetworkOrCacheTriesThreeTimes) {
  unavailable();
  auto s = service(options());
  // The task runs from this call on, which lets the test move the clock before waiting for the
  // result.
  auto run = s->initGuarded();
  // The server sees a request before the service has armed its retry timer: virtual time moves
  // on in small steps until the next attempt arrives, so a late timer still fires. Past the limit
  // virtual time stands still, so only an attempt due by then can still arrive (late on a busy
  // machine).
  auto advanceUntilRequests = [&](std::size_t count, milliseconds limit) {
    // Compares for equality, so an attempt arriving too early, which pushes the count past the
    // expected number, fails the test as well.
    const auto arrived = [&] { return bootstrapRequests(1) == count; };
    // Both ends count: a limit of 4 s gives at most 41 steps, or 4.1 s of virtual time, enough for
    // the 2 s delay even if its timer was armed late.
    for (milliseconds spent{0}; spent <= limit; spent += milliseconds(100)) {
      if (test::waitUntil(arrived, milliseconds(30))) return true;
      clock.advance(milliseconds(100));
    }
    return test::waitUntil(arrived, seconds(5));
  };
  // Each bootstrap asks both origins twice: the attempt at each origin races over the other one.
  ASSERT_TRUE(test::waitUntil([&] { return bootstrapRequests(1) == 2; }));
  ASSERT_TRUE(advanceUntilRequests(4, seconds(4)));
  EXPECT_TRUE(s->bootstrapInFlight());
  ASSERT_TRUE(advanceUntilRequests(6, seconds(7)));
  EXPECT_EQ(test::waitFor(std::move(run)), (AirportLoadResult{false, AirportConfigError::networkError}));
  EXPECT_EQ(bootstrapRequests(0), 6u);
  EXPECT_EQ(s->lastBootstrapFailure(), ClientBootstrapFailure::unavailable);
  EXPECT_FALSE(s->bootstrapInFlight());
}

// The record names the second origin, so the trusted origin checked below can only have come from
// the cache. The result is ok, yet the bootstrap failure stays readable beside it.
TEST_F(AirportServiceTest, ColdStartFallsBackToAUsableCacheRecord) {
  writeCache(cacheRecordFor(peers.origin(1)));
  unavailable();
  auto s = service(options());
  EXPECT_TRUE(test::waitFor(s->initGuarded()).ok);
  EXPECT_EQ(bootstrapRequests(0), 2u);  // its own attempt and the race of the second origin's
  EXPECT_EQ(s->lastBootstrapFailure(), ClientBootstrapFailure::unavailable);
  EXPECT_TRUE(s->usesFallbackBootstrap());
  EXPECT_EQ(s->configGeneration(), 1);
  EXPECT_EQ(s->trustedApiOrigin(), peers.origin(1));
  EXPECT_FALSE(s->config()->providerV3Contract);
}

// Every change spoils one property of a usable record: its version, its airport, its origin or the
// type of its configuration.
TEST_F(AirportServiceTest, UnusableCacheRecordsAreIgnored) {
  const std::vector<std::function<void(ordered_json&)>> changes = {
      [](ordered_json& r) { r["version"] = 2; },
      [](ordered_json& r) { r["airport_id"] = "AIRPORT_00000000000B"; },
      [](ordered_json& r) { r["trusted_origin"] = "https://untrusted.example"; },
      [](ordered_json& r) { r["config"] = "text"; }};
  for (const auto& change : changes) {
    ordered_json record = cacheRecordFor(peers.origin(0));
    change(record);
    writeCache(record);
    unavailable();
    auto o = options();
    // Without delays there is one bootstrap and no retry, so the test needn't advance the clock.
    o.retryDelays = {};
    auto s = service(o);
    EXPECT_EQ(test::waitFor(s->initGuarded()), (AirportLoadResult{false, AirportConfigError::networkError})) << record;
    EXPECT_FALSE(s->config());
  }
}

// The cached record is usable, but a 404 means the airport itself is unknown: the record is
// deleted instead of being applied, and neither the next origin nor a retry follows.
TEST_F(AirportServiceTest, NotFoundDeletesTheCacheAndFailsOnce) {
  writeCache(cacheRecordFor(peers.origin(0)));
  peers.server(0).on("GET", "/api/v3/client/bootstrap", [](const test::HttpRequest&) { return test::HttpResponse{.status = 404}; });
  auto s = service(options());
  EXPECT_EQ(test::waitFor(s->initGuarded()), (AirportLoadResult{false, AirportConfigError::invalidAirportId}));
  EXPECT_EQ(bootstrapRequests(0), 1u);
  EXPECT_EQ(cacheRecord(), std::nullopt);
}

TEST_F(AirportServiceTest, RefreshKeepsTheConfigurationOnATransientFailureAndDropsItOtherwise) {
  serveDocument(0);
  auto s = service(options());
  ASSERT_TRUE(test::waitFor(s->initGuarded()).ok);
  unavailable();
  test::waitFor(s->refresh());
  EXPECT_EQ(s->trustedApiOrigin(), peers.origin(0));
  EXPECT_EQ(s->lastBootstrapFailure(), ClientBootstrapFailure::unavailable);

  // A well-formed document for another airport. This failure isn't a passing one, so the
  // configuration and its trusted origin both go.
  ordered_json other = test::validBootstrapDocument();
  other["config"]["service_id"] = "AIRPORT_00000000000B";
  serveDocument(0, other);
  test::waitFor(s->refresh());
  EXPECT_FALSE(s->configLoaded());
  EXPECT_EQ(s->trustedApiOrigin(), std::nullopt);
  EXPECT_EQ(s->lastBootstrapFailure(), ClientBootstrapFailure::scopeMismatch);
}

// The missing mode is reported before any request goes out.
TEST_F(AirportServiceTest, WithoutTransportModeEveryAttemptIsUnsupported) {
  auto o = options();
  o.transportMode = std::nullopt;
  auto s = service(o);
  EXPECT_EQ(test::waitFor(s->initGuarded()), (AirportLoadResult{false, AirportConfigError::transportModeInvalid}));
  EXPECT_EQ(bootstrapRequests(0), 0u);
}

// Both calls are made before either is awaited, so the second finds the first still running and
// joins it; the single request proves it.
TEST_F(AirportServiceTest, ConcurrentInitialisationsShareOneRun) {
  serveDocument(0);
  auto s = service(options());
  auto first = s->initGuarded();
  auto second = s->initGuarded();
  EXPECT_TRUE(test::waitFor(std::move(first)).ok);
  EXPECT_TRUE(test::waitFor(std::move(second)).ok);
  EXPECT_EQ(bootstrapRequests(0), 1u);
}

// An absent owner scope becomes an empty string, so the value keeps its place as the third
// element.
TEST_F(AirportServiceTest, AirportScopedKeyIsAThreeElementList) {
  auto s = service(options());
  EXPECT_EQ(s->airportScopedKey(std::nullopt, "entry"), R"(["AIRPORT_00000000000A","","entry"])");
  EXPECT_EQ(s->airportScopedKey("owner", "entry"), R"(["AIRPORT_00000000000A","owner","entry"])");
}

}  // namespace
}  // namespace kq
