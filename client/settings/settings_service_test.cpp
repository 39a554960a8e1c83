/*
 * Runs the settings service against a real preferences file in a temporary directory, so that the
 * in-memory values and the stored form can be compared. A test seeds the store through its setters
 * or by writing raw JSON, calls init() to load it, then checks the getters and often the keys left
 * behind. Setters are coroutines, so their tasks are waited on, and a second init() shows that a
 * value came from the store and not from memory. The last test feeds the service's ports to the
 * replacement-port search with a fake finder.
 */
#include "client/settings/settings_service.h"

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/platform/preferences_store.h"
#include "client/settings/lan_proxy_creds.h"
#include "client/settings/local_proxy_ports.h"
#include "client/settings/settings_keys.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace keys = settings_keys;

// Shared fixture: the service and the test body use the same store object, so a test can change a
// key behind the service's back and see its writes directly.
class SettingsServiceTest : public ::testing::Test {
 protected:
  SettingsServiceTest() : prefs(dir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
  }
  // Replaces the file behind the store's back. The temporary stream is destroyed at the end of its
  // statement, which flushes and closes the file before reload() reads it.
  void writeFile(const std::string& json) {
    std::ofstream(prefs.file()) << json;
    prefs.reload();
  }
  void init() { test::waitFor(settings.init()); }

  // Declaration order matters: prefs takes its path from dir, and settings hands out a reference
  // to prefs. Destruction runs in reverse, so the directory outlives its users.
  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
};

TEST_F(SettingsServiceTest, EmptyStoreLoadsDefaults) {
  init();
  EXPECT_FALSE(settings.language());
  EXPECT_EQ(settings.themeMode(), AppThemeMode::dark);
  EXPECT_FALSE(settings.personalThemeColors().anySet());
  EXPECT_FALSE(settings.autoConnect());
  EXPECT_FALSE(settings.killSwitch());
  EXPECT_TRUE(settings.notifications());
  // The getter compares an optional with false; an empty optional is not equal to false, so an
  // unset value reads as true.
  EXPECT_TRUE(settings.crashReport());
  EXPECT_FALSE(settings.allowIntranetDns());
  EXPECT_FALSE(settings.udpFailLoud());
  EXPECT_TRUE(settings.favourites().empty());
  EXPECT_FALSE(settings.lastUsedNode());
  EXPECT_TRUE(settings.customDnsServers().empty());
  EXPECT_EQ(settings.routeMode(), "rule");
  EXPECT_EQ(settings.tunnelMode(), TunnelMode::systemProxy);
  EXPECT_TRUE(settings.connectionHistory().empty());
  EXPECT_EQ(settings.localSocksPort(), 21080);
  EXPECT_EQ(settings.localHttpPort(), 21081);
  EXPECT_TRUE(settings.enableSocksProxy());
  EXPECT_FALSE(settings.lanProxyEnabled());
  EXPECT_TRUE(settings.hardCutoverOnSwitch());
}

TEST_F(SettingsServiceTest, StoredTextsMapToModesExactly) {
  struct Case {
    const char* theme;
    AppThemeMode expectedTheme;
    const char* tunnel;
    TunnelMode expectedTunnel;
  };
  // Matching is case-sensitive, and unknown or empty text gives the default. The first row leaves
  // light and tun in memory, so the second row also shows that a reload resets them instead of
  // keeping the old values.
  const Case cases[] = {
      {"light", AppThemeMode::light, "tun", TunnelMode::tun},
      {"Light", AppThemeMode::dark, "TUN", TunnelMode::systemProxy},
      {"system", AppThemeMode::system, "proxy_only", TunnelMode::proxyOnly},
      {"", AppThemeMode::dark, "", TunnelMode::systemProxy},
  };
  for (const auto& c : cases) {
    prefs.setString(keys::kTheme, c.theme);
    prefs.setString(keys::kTunnelMode, c.tunnel);
    init();
    EXPECT_EQ(settings.themeMode(), c.expectedTheme) << c.theme;
    EXPECT_EQ(settings.tunnelMode(), c.expectedTunnel) << c.tunnel;
  }
  // Unlike theme and tunnel mode, the route mode stays free text: an unknown value is kept as it
  // is and merely doesn't count as global.
  prefs.setString(keys::kRouteMode, "foo");
  init();
  EXPECT_EQ(settings.routeMode(), "foo");
  EXPECT_FALSE(settings.isGlobalRoute());
}

TEST_F(SettingsServiceTest, WrongTypeFallsBackAndKeepsTheStoredValue) {
  writeFile(R"({"settings_auto_connect":"yes","settings_notifications":7,"settings_local_socks_port":"x"})");
  init();
  EXPECT_FALSE(settings.autoConnect());
  EXPECT_TRUE(settings.notifications());
  EXPECT_EQ(settings.localSocksPort(), 21080);
  // Loading must not repair the file: the mistyped value is ignored in memory but stays stored.
  EXPECT_EQ(prefs.getString(keys::kAutoConnect), "yes");
}

TEST_F(SettingsServiceTest, PortsAreValidatedAgainstRangeAndTheSiblingInUse) {
  struct Case {
    std::optional<int> socks, http;
    int expectSocks, expectHttp;
  };
  // Each port is checked against the value its sibling really uses. With 30000 twice, both fall
  // back to their defaults. With only HTTP set to 21080, it meets the SOCKS default and becomes
  // 21081. The swapped pair 21081/21080 is valid and distinct, so both are kept.
  const Case cases[] = {
      {80, std::nullopt, 21080, 21081},
      {30000, 30000, 21080, 21081},
      {30000, 30001, 30000, 30001},
      {1024, 65535, 1024, 65535},
      {65536, 1023, 21080, 21081},
      // The sibling falls back to its default; comparing with its raw value would leave both on 21081.
      {21081, 80, 21080, 21081},
      {std::nullopt, 21080, 21080, 21081},
      {21081, std::nullopt, 21080, 21081},
      {21081, 21080, 21081, 21080},
  };
  // One init() is enough, because the port getters read the store on each call and hold no copy in
  // memory.
  init();
  for (const auto& c : cases) {
    // Clears the previous row's values, so that nullopt really means an absent key.
    prefs.remove(keys::kLocalSocksPort);
    prefs.remove(keys::kLocalHttpPort);
    if (c.socks) prefs.setInt(keys::kLocalSocksPort, *c.socks);
    if (c.http) prefs.setInt(keys::kLocalHttpPort, *c.http);
    EXPECT_EQ(settings.localSocksPort(), c.expectSocks);
    EXPECT_EQ(settings.localHttpPort(), c.expectHttp);
    EXPECT_NE(settings.localSocksPort(), settings.localHttpPort());
  }
}

TEST_F(SettingsServiceTest, SetLocalProxyPortsChecksBeforeWriting) {
  init();
  struct Case {
    int socks, http;
    const char* message;
  };
  const Case bad[] = {
      {1023, 30000, "ArgumentError: socksPort out of range: 1023 (must be 1024-65535)"},
      {30000, 70000, "ArgumentError: httpPort out of range: 70000 (must be 1024-65535)"},
      {30000, 30000, "ArgumentError: socksPort and httpPort must differ (both are 30000)"},
  };
  for (const auto& c : bad) {
    try {
      test::waitFor(settings.setLocalProxyPorts(c.socks, c.http));
      ADD_FAILURE() << "accepted " << c.socks << "/" << c.http;
    } catch (const AppException& e) {
      EXPECT_EQ(e.toString(), c.message);
    }
    // The second row has a good SOCKS port and a bad HTTP port; the missing SOCKS key proves that
    // both are checked before the first write.
    EXPECT_FALSE(prefs.contains(keys::kLocalSocksPort));
  }
  int notified = 0;
  settings.addListener([&] { ++notified; });
  test::waitFor(settings.setLocalProxyPorts(30000, 30001));
  EXPECT_EQ(settings.localSocksPort(), 30000);
  EXPECT_EQ(settings.localHttpPort(), 30001);
  test::waitFor(settings.resetLocalProxyPorts());
  EXPECT_FALSE(prefs.contains(keys::kLocalSocksPort));
  EXPECT_EQ(settings.localHttpPort(), 21081);
  // Setting the pair and resetting it notify once each, although either call touches two keys.
  EXPECT_EQ(notified, 2);
}

TEST_F(SettingsServiceTest, LocalProxyFlagMigrationNeverOverwrites) {
  // With no new key present, the old flag's false is carried over and the old key is removed.
  writeFile(R"({"settings_local_proxy_enabled":false})");
  init();
  EXPECT_EQ(prefs.getBool(keys::kEnableSocksProxy), false);
  EXPECT_FALSE(prefs.contains(keys::kLegacyLocalProxyEnabled));

  // When both keys exist the new one wins, and the old one is still removed.
  writeFile(R"({"settings_local_proxy_enabled":false,"settings_enable_socks_proxy":true})");
  init();
  EXPECT_EQ(prefs.getBool(keys::kEnableSocksProxy), true);
  EXPECT_FALSE(prefs.contains(keys::kLegacyLocalProxyEnabled));
}

TEST_F(SettingsServiceTest, SettersSkipUnchangedAndThemeWritesKeepCallOrder) {
  init();
  int notified = 0;
  settings.addListener([&] { ++notified; });
  // Both values equal the defaults already in memory, so the setters return without writing or
  // notifying, and the keys stay absent.
  test::waitFor(settings.setTheme(AppThemeMode::dark));
  test::waitFor(settings.setTunnelMode(TunnelMode::systemProxy));
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(prefs.contains(keys::kTheme));
  EXPECT_FALSE(prefs.contains(keys::kTunnelMode));

  // The three tasks are started before any is waited on, so their writes overlap. The stored value
  // must be that of the last call; an earlier write landing late would leave light or dark on
  // disk.
  auto a = settings.setTheme(AppThemeMode::light);
  auto b = settings.setTheme(AppThemeMode::dark);
  auto c = settings.setTheme(AppThemeMode::system);
  EXPECT_EQ(settings.themeMode(), AppThemeMode::system);  // memory follows at once
  test::waitFor(std::move(a));
  test::waitFor(std::move(b));
  test::waitFor(std::move(c));
  EXPECT_EQ(prefs.getString(keys::kTheme), "system");
  EXPECT_EQ(notified, 3);

  test::waitFor(settings.setLanguage("zh"));
  EXPECT_EQ(prefs.getString(keys::kLanguage), "zh");
  // "auto" means no chosen language: the key is removed rather than stored, so the next load gives
  // an empty optional.
  test::waitFor(settings.setLanguage("auto"));
  EXPECT_FALSE(prefs.contains(keys::kLanguage));
  init();
  EXPECT_FALSE(settings.language());
}

TEST_F(SettingsServiceTest, CustomDnsServersAreNormalisedAndChecked) {
  init();
  // Entries are trimmed and blank ones dropped before the list is stored.
  test::waitFor(settings.setCustomDnsServers({" 1.1.1.1 ", "", "2001:db8::1"}));
  EXPECT_EQ(prefs.getStringList(keys::kCustomDnsServers), (std::vector<std::string>{"1.1.1.1", "2001:db8::1"}));
  EXPECT_THROW(test::waitFor(settings.setCustomDnsServers({"1.1.1.1:53"})), ArgumentError);
  // An empty list removes the key instead of storing an empty array.
  test::waitFor(settings.setCustomDnsServers({}));
  EXPECT_FALSE(prefs.contains(keys::kCustomDnsServers));

  // A damaged file: usable entries are used, the stored list is left alone.
  writeFile(R"({"settings_custom_dns_servers":["8.8.8.8","evil.example","01.2.3.4"]})");
  init();
  EXPECT_EQ(settings.customDnsServers(), std::vector<std::string>{"8.8.8.8"});
  EXPECT_EQ(prefs.getStringList(keys::kCustomDnsServers)->size(), 3u);

  // A store that refuses the write leaves the list on disk in force.
  std::ofstream(prefs.file()) << "{damaged";
  EXPECT_ANY_THROW(prefs.reload());
  EXPECT_ANY_THROW(test::waitFor(settings.setCustomDnsServers({"1.1.1.1"})));
  EXPECT_EQ(settings.customDnsServers(), std::vector<std::string>{"8.8.8.8"});
}

TEST_F(SettingsServiceTest, ConnectionHistorySkipsBadRecordsAndKeepsTheNewest80) {
  // The history is one string holding JSON, hence the escaped quotes. The bare 3 is skipped
  // without losing its neighbours, which moves "c" to index 1.
  writeFile(R"({"settings_connection_history_v1":"[{\"node\":\"a\"},3,{\"node\":\"c\"}]"})");
  init();
  ASSERT_EQ(settings.connectionHistory().size(), 2u);
  EXPECT_EQ(settings.connectionHistory()[1]["node"], "c");

  // An object instead of an array, unparsable text and blank text all load as an empty history
  // without throwing.
  for (const char* text : {"{}", "not json", "   "}) {
    prefs.setString(keys::kConnectionHistory, text);
    init();
    EXPECT_TRUE(settings.connectionHistory().empty()) << text;
  }
  // New records go to the front and the oldest fall off the end: after 0 to 84 are added, 84 down
  // to 5 remain. The reload checks the stored list, not just memory.
  for (int i = 0; i < 85; ++i) test::waitFor(settings.addConnectionHistory({{"node", std::to_string(i)}}));
  init();
  ASSERT_EQ(settings.connectionHistory().size(), 80u);
  EXPECT_EQ(settings.connectionHistory().front()["node"], "84");
  test::waitFor(settings.clearConnectionHistory());
  EXPECT_FALSE(prefs.contains(keys::kConnectionHistory));
}

TEST_F(SettingsServiceTest, FavouritesAndLastUsedNodeSurviveAReload) {
  init();
  test::waitFor(settings.toggleFavorite("HK 01"));
  test::waitFor(settings.toggleFavorite("JP 02"));
  // The second toggle of the same name removes it, leaving only "JP 02".
  test::waitFor(settings.toggleFavorite("HK 01"));
  EXPECT_TRUE(test::waitFor(settings.setLastUsedNode("JP 02")));
  init();
  EXPECT_EQ(settings.favourites(), std::vector<std::string>{"JP 02"});
  EXPECT_EQ(settings.lastUsedNode(), "JP 02");
}

TEST_F(SettingsServiceTest, FavouritesKeepTheStoredOrderWithoutDuplicates) {
  using Names = std::vector<std::string>;
  // A repeated name keeps its first position, so the second "US 03" is dropped.
  writeFile(R"({"settings_favorite_nodes":["US 03","HK 01","US 03","JP 02"]})");
  init();
  EXPECT_EQ(settings.favourites(), (Names{"US 03", "HK 01", "JP 02"}));
  // Toggling off and on again moves the name to the end.
  test::waitFor(settings.toggleFavorite("HK 01"));
  test::waitFor(settings.toggleFavorite("AA 09"));
  test::waitFor(settings.toggleFavorite("HK 01"));
  // Removing "HK 01" leaves US, JP; "AA 09" is appended, then "HK 01" after it. Memory, store and
  // a fresh load must agree on this order.
  const Names expected{"US 03", "JP 02", "AA 09", "HK 01"};
  EXPECT_EQ(settings.favourites(), expected);
  EXPECT_EQ(prefs.getStringList(keys::kFavoriteNodes), expected);
  init();
  EXPECT_EQ(settings.favourites(), expected);
}

TEST_F(SettingsServiceTest, LastUsedNodeIsTrimmedAndKeptOnlyWhenStored) {
  init();
  EXPECT_TRUE(test::waitFor(settings.setLastUsedNode("  JP 02 ")));
  EXPECT_EQ(settings.lastUsedNode(), "JP 02");
  EXPECT_EQ(prefs.getString(keys::kLastUsedNode), "JP 02");
  // A blank name is refused with false and leaves the stored node untouched.
  EXPECT_FALSE(test::waitFor(settings.setLastUsedNode("   ")));
  EXPECT_EQ(prefs.getString(keys::kLastUsedNode), "JP 02");

  // A damaged file refuses every write: the node in memory must stay the one on disk.
  std::ofstream(prefs.file()) << "{damaged";
  EXPECT_ANY_THROW(prefs.reload());
  // A refused write is reported as false here, whereas the DNS setter throws.
  EXPECT_FALSE(test::waitFor(settings.setLastUsedNode("HK 01")));
  EXPECT_EQ(settings.lastUsedNode(), "JP 02");
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

TEST_F(SettingsServiceTest, ReplacementPortsChangeOnlyTheConflictingOne) {
  init();
  std::vector<FreePortQuery> asked;
  // Fake finder: records the query, then answers base + 1, or base + 2 when base + 1 is reserved.
  // It captures asked by reference, so asked must outlive the search.
  FreePortFinder finder = [&](FreePortQuery q) -> QCoro::Task<std::optional<int>> {
    asked.push_back(q);
    co_return q.base + 1 + static_cast<int>(q.reserved.count(q.base + 1));
  };
  // 21081 is listed twice and 9999 matches neither port in use, yet only one query is made: SOCKS
  // keeps 21080 and HTTP moves to 21082.
  auto ports = test::waitFor(findReplacementPorts(settings, finder, {21081, 21081, 9999}, std::nullopt));
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->first, 21080);
  EXPECT_EQ(ports->second, 21082);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].reserved, (std::set<int>{21080, 21081}));
  EXPECT_FALSE(asked[0].bindAllIpv4);

  // LAN exposure with credentials binds every interface and never probes a shared bind.
  test::waitFor(settings.setLanProxyEnabled(true));
  // Drops the earlier query, so the size check counts this search alone.
  asked.clear();
  ports = test::waitFor(findReplacementPorts(settings, finder, {21080}, LanProxyCreds{"u", "p"}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].bindAllIpv4);
  EXPECT_FALSE(asked[0].probeSharedBind);

  // When the finder has no free port, the whole search gives an empty result rather than a partial
  // pair.
  FreePortFinder none = [](FreePortQuery) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; };
  EXPECT_FALSE(test::waitFor(findReplacementPorts(settings, none, {21080}, std::nullopt)));
}

}  // namespace
}  // namespace kq
