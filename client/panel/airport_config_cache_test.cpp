/*
 * Runs applyConfigMap against a real store in a temporary directory, a fake clock and recording
 * callbacks, and checks what ends up current, cached and handed on. The fixture stores a device
 * id, and service() builds an AirportService whose callbacks append to asked, accountMaps and
 * domainLists. Tests feed it maps from configMap and then compare those lists, the stored keys and
 * config(). The last test leaves applyConfigMap aside and checks trustedApiOrigin after setConfig.
 */
#include <gtest/gtest.h>

#include "client/panel/airport_service.h"
#include "client/panel/legacy_config_fetch.h"
#include "client/panel/testing/bootstrap_fixture.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::kTestAirportId;

constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";
// Serves as an id that differs from the service's default airport, so applyConfigMap caches the
// map without installing it.
constexpr const char* kOtherAirport = "AIRPORT_00000000000B";

ordered_json contractOf(const std::string& marker) { return {{"schema", "contract"}, {"marker", marker}}; }

// The two _client_ keys are the ones applyConfigMap compares before it carries a selection over;
// changing either argument makes the selection belong elsewhere.
ordered_json selectionFor(const std::string& airportId, const std::string& deviceId) {
  return {{"decision", "use_v3"}, {"_client_airport_id", airportId}, {"_client_installation_id", deviceId}};
}

// Starts from a valid bootstrap document so that parsing succeeds, then sets service_id, which
// takes precedence over airport_id. Two domains let a test see that the whole list arrives in
// order.
ordered_json configMap(const std::string& airportId) {
  ordered_json map = test::validBootstrapDocument()["config"];
  map["service_id"] = airportId;
  map["api_domains"] = {"https://api-1.example", "https://api-2.example"};
  return map;
}

class AirportConfigCacheTest : public ::testing::Test {
 protected:
  // The device id goes into the store because service() sets no currentDeviceId callback, which
  // makes applyConfigMap fall back to the stored value. The fixed time makes the cached timestamp
  // predictable.
  AirportConfigCacheTest() : process(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()) {
    test::waitFor(store().ensureInitialized());
    test::waitFor(store().write("device_id", kDeviceId));
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  SecureStorage& store() { return *process.store; }

  // The callbacks capture the fixture and write into its lists, so a service must not outlive the
  // test that made it.
  std::unique_ptr<AirportService> service(ClientBootstrapTransportMode mode = ClientBootstrapTransportMode::legacy) {
    AirportService::Options o;
    o.transportMode = mode;
    o.defaultAirportId = kTestAirportId;
    o.resolveProviderSelection = [this](std::optional<ordered_json> contract, std::string airportId,
                                        std::string installationId) -> QCoro::Task<ordered_json> {
      // A missing contract would be recorded as JSON null, which keeps it distinct from an empty
      // object.
      asked.push_back({contract.value_or(nullptr), airportId, installationId});
      co_return selectionFor(airportId, installationId);
    };
    o.cacheAccountMap = [this](const ordered_json& map, std::chrono::system_clock::time_point at) {
      accountMaps.push_back({map, at});
    };
    o.initializeApiDomains = [this](std::vector<std::string> domains) -> QCoro::Task<void> {
      domainLists.push_back(std::move(domains));
      co_return;
    };
    return std::make_unique<AirportService>(store(), clock, std::move(o));
  }
  // The service with a current configuration of this airport that holds a contract and a selection.
  std::unique_ptr<AirportService> serviceWithContract(const std::string& selectedFor) {
    // Installs the map through setConfig directly, so the resolver is not asked and the asked list
    // is still empty when the test begins.
    auto s = service();
    ordered_json map = configMap(kTestAirportId);
    map["provider_v3_contract"] = contractOf("previous");
    map["provider_api_selection"] = selectionFor(kTestAirportId, selectedFor);
    s->setConfig(AirportConfig::fromJson(map));
    return s;
  }
  std::optional<std::string> cached(const char* key) { return test::waitFor(store().read(key)); }

  struct Asked {
    ordered_json contract;
    std::string airportId;
    std::string installationId;
  };
  // Members are built in declaration order, and process takes both the directory and the clock in
  // the constructor, so those two must stay ahead of it.
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process;
  std::vector<Asked> asked;
  std::vector<std::pair<ordered_json, std::chrono::system_clock::time_point>> accountMaps;
  std::vector<std::vector<std::string>> domainLists;
};

TEST_F(AirportConfigCacheTest, ARefreshWithoutContractKeepsThePreviousOneOnlyForTheSameAirportAndDevice) {
  struct Row {
    const char* name;
    std::string selectedFor;  // installation the previous selection was made for
    bool kept;
  };
  // The stored device is kDeviceId in both rows. A previous selection for it matches and is
  // carried over; one for "ffff" does not, so the contract and the selection both disappear.
  for (const Row& row : {Row{"same device", kDeviceId, true}, Row{"other device", "ffff", false}}) {
    SCOPED_TRACE(row.name);
    auto s = serviceWithContract(row.selectedFor);
    test::waitFor(s->applyConfigMap(configMap(kTestAirportId)));
    ASSERT_TRUE(s->config());
    if (row.kept) {
      EXPECT_EQ(s->config()->providerV3Contract, contractOf("previous"));
      EXPECT_EQ(s->config()->providerApiSelection, selectionFor(kTestAirportId, kDeviceId));
    } else {
      EXPECT_EQ(s->config()->providerV3Contract, std::nullopt);
      EXPECT_EQ(s->config()->providerApiSelection, std::nullopt);
    }
    // Neither row asks the resolver: the first reuses the earlier selection, and the second has no
    // contract to select for.
    EXPECT_TRUE(asked.empty());
  }
}

TEST_F(AirportConfigCacheTest, APublishedContractIsSelectedForTheAirportAndTheStoredDevice) {
  auto s = serviceWithContract(kDeviceId);
  ordered_json map = configMap(kTestAirportId);
  map["provider_v3_contract"] = contractOf("new");
  // The incoming map brings its own selection, which must lose to the resolver's answer; "forged"
  // showing up in the result would mean it had been passed through.
  map["provider_api_selection"] = {{"decision", "forged"}};
  test::waitFor(s->applyConfigMap(map));

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].contract, contractOf("new"));
  EXPECT_EQ(asked[0].airportId, kTestAirportId);
  EXPECT_EQ(asked[0].installationId, kDeviceId);
  EXPECT_EQ(s->config()->providerApiSelection, selectionFor(kTestAirportId, kDeviceId));
}

TEST_F(AirportConfigCacheTest, ThisAirportsConfigurationIsCachedInstalledAndHandsOnItsDomains) {
  auto s = service();
  int told = 0;
  // Counts the calls made by setConfig, which one applied map should trigger exactly once.
  s->addConfigListener([&](const AirportConfig&) { ++told; });
  test::waitFor(s->applyConfigMap(configMap(kTestAirportId)));

  EXPECT_TRUE(s->configLoaded());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(domainLists, (std::vector<std::vector<std::string>>{{"https://api-1.example", "https://api-2.example"}}));
  // Reading the stored JSON back must give the same value as the current configuration, so a field
  // that toJson drops or alters shows up here.
  const auto stored = test::waitFor(store().readJsonMap(LegacyConfigFetch::kConfigKey));
  ASSERT_TRUE(stored);
  EXPECT_EQ(AirportConfig::fromJson(*stored), *s->config());
  // The timestamp is whole seconds since the epoch as decimal text, matching the time set in the
  // fixture.
  EXPECT_EQ(cached(LegacyConfigFetch::kConfigTimestampKey), "1700000000");
  ASSERT_EQ(accountMaps.size(), 1u);
  EXPECT_EQ(accountMaps[0].first["service_id"], kTestAirportId);
  EXPECT_EQ(accountMaps[0].second, clock.now());
}

TEST_F(AirportConfigCacheTest, AnotherAirportsConfigurationIsCachedButNotInstalled) {
  auto s = service();
  // Caching comes before the airport comparison, so the stored entry and the account map exist
  // although the listeners and the domain list see nothing.
  test::waitFor(s->applyConfigMap(configMap(kOtherAirport)));
  EXPECT_FALSE(s->configLoaded());
  EXPECT_TRUE(domainLists.empty());
  EXPECT_TRUE(cached(LegacyConfigFetch::kConfigKey));
  EXPECT_EQ(accountMaps.size(), 1u);
}

TEST_F(AirportConfigCacheTest, OnlyTheLegacyTransportAppliesAndABadConfigurationChangesNothing) {
  auto v3 = service(ClientBootstrapTransportMode::v3Required);
  // In a v3 mode applyConfigMap returns before it looks at the map, which is why even a valid one
  // leaves no cache entry.
  test::waitFor(v3->applyConfigMap(configMap(kTestAirportId)));
  EXPECT_FALSE(v3->configLoaded());
  EXPECT_EQ(cached(LegacyConfigFetch::kConfigKey), std::nullopt);

  auto legacy = service();
  ordered_json bad = configMap(kTestAirportId);
  // Text where a list belongs makes fromJson throw, and that happens before the first write and
  // before the account callback.
  bad["api_domains"] = "not a list";
  EXPECT_THROW(test::waitFor(legacy->applyConfigMap(bad)), FormatException);
  EXPECT_FALSE(legacy->configLoaded());
  EXPECT_EQ(cached(LegacyConfigFetch::kConfigKey), std::nullopt);
  EXPECT_TRUE(accountMaps.empty());
}

TEST_F(AirportConfigCacheTest, TheV3OriginNeedsAV3ModeAndALoadedConfigurationOfThisAirport) {
  auto legacy = service();
  // The two halves stop at different conditions of trustedApiOrigin: here the mode is legacy,
  // below the mode fits but the configuration names another airport.
  legacy->setConfig(AirportConfig::fromJson(configMap(kTestAirportId)));
  EXPECT_EQ(legacy->trustedApiOrigin(), std::nullopt);

  auto v3 = service(ClientBootstrapTransportMode::v3Required);
  v3->setConfig(AirportConfig::fromJson(configMap(kOtherAirport)));
  EXPECT_EQ(v3->trustedApiOrigin(), std::nullopt);
}

}  // namespace
}  // namespace kq
