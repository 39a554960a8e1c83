// What a restore plans to write back, from the snapshot, what we applied and what is live now.
#include "client/system_route/windows/windows_restore_plan.h"

#include <gtest/gtest.h>

#include "client/system_route/windows/windows_proxy_bypass.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The API host whose bypass entries mergeProxyBypass adds to the user's own; the planners need the
// same list to take them out again.
const std::vector<std::string> kPlanApiUrls{"https://api.example.net"};
constexpr int kHttp = 21081;
// Passed to the planners as the second owned port; the cases here point the live server at the
// HTTP port only.
constexpr int kSocks = 21080;
// Has to carry the same port as kHttp, or the planners would take the applied proxy for a foreign
// one.
const std::string kOurs = "127.0.0.1:21081";

// An empty connection stands for the LAN. In the flags 1 is direct, 2 proxy, 4 PAC URL and 8
// auto-detect, so 11 is direct, proxy and auto-detect together.
WinInetProxyRecord rec(std::optional<std::string> connection, std::uint32_t flags, std::string server, std::string bypass,
                       std::string autoUrl = "") {
  return {std::move(connection), flags, std::move(server), std::move(bypass), std::move(autoUrl)};
}

// Varies one property of the live record at a time, against fixed applied and target records.
TEST(PlanConnectionRestore, WritesBackOnlyWhileTheLiveSettingIsOurs) {
  const std::string b = mergeProxyBypass("user", kPlanApiUrls);
  // The applied record has a manual proxy (3) where the user had a PAC URL (5), so a full restore
  // has to change flags, server, bypass and URL together.
  const auto applied = rec("VPN", 3, kOurs, b);
  const auto target = rec("VPN", 5, "", "user", "http://pac/user.pac");
  struct Case {
    const char* name;
    WinInetProxyRecord live;
    std::optional<WinInetProxyRecord> expected;
  };
  // In the bypass row the automatic settings are untouched, so flags 5 and the PAC URL come from
  // the target while the longer live bypass is kept. The rows expecting no record fail the
  // ownership or the connection check.
  const Case cases[] = {
      {"untouched", applied, target},
      {"another server", rec("VPN", 3, "10.0.0.1:3128", b), std::nullopt},
      {"proxy switched off", rec("VPN", 1, kOurs, b), std::nullopt},
      {"another connection", rec("Dial-up", 3, kOurs, b), std::nullopt},
      // Automatic detection turned on later: kept, with the user's proxy bits; the URL stays live.
      {"auto-detect on", rec("VPN", 11, kOurs, b), rec("VPN", 9, "", "user", "")},
      {"bypass edited", rec("VPN", 3, kOurs, b + ";mine"), rec("VPN", 5, "", b + ";mine", "http://pac/user.pac")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planConnectionRestore(applied, target, c.live, kHttp, kSocks), c.expected);
  }
}

// Edits either the WinInet record or the registry values after the apply and checks that both
// halves of the plan follow the edit.
TEST(PlanLanRestore, FollowsWhatChangedSinceTheApply) {
  const std::string b = mergeProxyBypass("user", kPlanApiUrls);
  // The user had a disabled proxy of their own and no automatic configuration.
  const json snapshot{{"ProxyEnable", registryValue("REG_DWORD", "0x0")},
                      {"ProxyServer", registryValue("REG_SZ", "10.1.1.1:3128")},
                      {"ProxyOverride", registryValue("REG_SZ", "user")},
                      {"AutoConfigURL", absentRegistryValue()},
                      {"AutoDetect", registryValue("REG_DWORD", "0x0")}};
  const auto target = rec(std::nullopt, 1, "10.1.1.1:3128", "user");
  const auto applied = rec(std::nullopt, 3, kOurs, b);
  // The legacy values that go with the applied record, which serve as the state where nobody has
  // edited the registry.
  const json asApplied = registryImageOfRecord(applied);

  // Takes the set by value, so a row can change one entry while asApplied stays as it is for the
  // other rows.
  auto with = [](json values, const char* name, json state) {
    values[name] = std::move(state);
    return values;
  };
  struct Case {
    const char* name;
    WinInetProxyRecord live;
    json liveValues;
    json expectedLegacy;  // the members that must be planned
    std::optional<WinInetProxyRecord> expectedRecord;
  };
  // Keeps our bypass text b, so the plan is expected to take ProxyOverride from this record along
  // with the server.
  const auto foreign = rec(std::nullopt, 3, "10.9.9.9:8080", b);
  // For the PAC row the connection plan gives flags 1 and the registry URL adds 4, hence 5. For
  // the auto-detect row live 11 and target 1 give 8 | 1 = 9.
  const Case cases[] = {
      {"nothing changed", applied, asApplied, snapshot, target},
      {"user switched the LAN to another proxy", foreign, asApplied,
       json{{"ProxyEnable", registryValue("REG_DWORD", "1")},
            {"ProxyServer", registryValue("REG_SZ", "10.9.9.9:8080")},
            {"ProxyOverride", registryValue("REG_SZ", b)}},
       std::nullopt},
      {"user turned on auto-detect", rec(std::nullopt, 11, kOurs, b), asApplied,
       json{{"AutoDetect", registryValue("REG_DWORD", "1")}, {"ProxyEnable", snapshot["ProxyEnable"]}},
       rec(std::nullopt, 9, "10.1.1.1:3128", "user")},
      {"user set a PAC URL in the registry", applied, with(asApplied, "AutoConfigURL", registryValue("REG_SZ", "http://p")),
       json{{"AutoConfigURL", registryValue("REG_SZ", "http://p")}}, rec(std::nullopt, 5, "10.1.1.1:3128", "user", "http://p")},
      // An entry added to ProxyOverride after the apply stays; ours go.
      {"user added a bypass entry", applied, with(asApplied, "ProxyOverride", registryValue("REG_SZ", b + ";mine.corp")),
       json{{"ProxyOverride", registryValue("REG_SZ", "user;mine.corp")}},
       rec(std::nullopt, 1, "10.1.1.1:3128", "user;mine.corp")},
      // The legacy values are no longer ours: they are the user's choice, the LAN record follows them.
      {"legacy proxy taken over", applied, with(asApplied, "ProxyServer", registryValue("REG_SZ", "10.7.7.7:80")),
       json{{"ProxyServer", registryValue("REG_SZ", "10.7.7.7:80")}, {"ProxyEnable", registryValue("REG_DWORD", "1")}},
       rec(std::nullopt, 3, "10.7.7.7:80", b)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LanRestorePlan plan = planLanRestore(applied, target, snapshot, c.live, c.liveValues, kHttp, kPlanApiUrls, kSocks);
    // Compares just the listed members; the failure text dumps the whole plan, so an unlisted
    // value can be looked up there.
    for (const auto& [name, state] : c.expectedLegacy.items()) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(registryValueEquals(registryValueEntry(plan.legacy, name), state)) << plan.legacy.dump();
    }
    EXPECT_EQ(plan.record, c.expectedRecord);
  }
}

// Checks the order of the planned names as well as the ownership test, since writers may follow
// that order.
TEST(PlanLegacyRegistryRestore, PlannedOnlyWhileTheLegacyValuesShowOurProxy) {
  // Has no entry for AutoConfigURL, yet the name is planned below because the live set has no such
  // value either.
  const json snapshot{{"ProxyEnable", registryValue("REG_DWORD", "0x0")}, {"ProxyServer", absentRegistryValue()}};
  const json ours{{"ProxyEnable", registryValue("REG_DWORD", "0x1")}, {"ProxyServer", registryValue("REG_SZ", kOurs)},
                  {"AutoDetect", registryValue("REG_DWORD", "0x1")}};
  const LegacyRestorePlan plan = planLegacyRegistryRestore("b", snapshot, ours, kHttp, kPlanApiUrls, kSocks);
  EXPECT_TRUE(plan.planned);
  std::vector<std::string> names;
  for (const auto& [name, _] : plan.values.items()) names.push_back(name);
  // AutoDetect was changed after the apply (it is 1): left out. No ProxyOverride live: deleted.
  EXPECT_EQ(names, (std::vector<std::string>{"AutoConfigURL", "ProxyServer", "ProxyOverride", "ProxyEnable"}));
  EXPECT_EQ(plan.values["ProxyOverride"], absentRegistryValue());

  // Our server with the proxy switched off is not enough: the plan needs ProxyEnable to be 1.
  json off = ours;
  off["ProxyEnable"] = registryValue("REG_DWORD", "0x0");
  EXPECT_FALSE(planLegacyRegistryRestore("b", snapshot, off, kHttp, kPlanApiUrls, kSocks).planned);
  // The port matches ours but the host does not, so the port alone must not make a proxy ours.
  json foreign = ours;
  foreign["ProxyServer"] = registryValue("REG_SZ", "10.0.0.1:21081");
  EXPECT_FALSE(planLegacyRegistryRestore("b", snapshot, foreign, kHttp, kPlanApiUrls, kSocks).planned);
}

}  // namespace
}  // namespace kq
