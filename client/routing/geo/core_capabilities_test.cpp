// The capability refresh over the stand-in core: the kept document, the contract check, GeoDiag,
// and the fallback while the core cannot be asked.
#include "client/routing/geo/core_capabilities.h"

#include <gtest/gtest.h>

#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "client/routing/geo/builtin_geoip_countries.h"
#include "client/routing/geo/geo_capability.h"
#include "client/routing/geo/geo_diag.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Takes one CoreCapabilities from an unloaded core through two successful refreshes. Its log and
// GeoDiag share one sink, so the order of their lines is checked as well.
TEST(CoreCapabilitiesTest, RefreshKeepsTheDocumentAndFallsBackToIt) {
  ZuvavOrozSetup coreSetup;
  coreSetup.executableDir = KQ_BUILD_BIN_DIR;
  coreSetup.log = [](std::string_view) {};
  ZuvavOroz core(coreSetup);
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  GeoDiag diag(sink);
  std::vector<std::pair<std::string, bool>> contractChecks;
  CoreCapabilitiesSetup setup;
  setup.core = &core;
  setup.geoDiag = &diag;
  setup.log = sink;
  setup.checkRuntimeContract = [&](const std::string& label, const json&, bool force) {
    contractChecks.emplace_back(label, force);
  };
  CoreCapabilities capabilities(setup);

  // Not loaded: nothing cached yet.
  EXPECT_FALSE(capabilities.refreshCapabilities(true));
  // An unloaded core is not an error: the refresh skips the query, the contract check and both log
  // lines.
  EXPECT_TRUE(lines.empty());

  // ASSERT, because the lines below need a loaded core and dereference the document.
  ASSERT_TRUE(test::waitFor(core.initialize()));
  std::optional<json> document = capabilities.refreshCapabilities(true);
  ASSERT_TRUE(document);
  EXPECT_EQ(lines.front(), "[MirdCore] Kernel capabilities: " + document->dump());
  // GeoDiag reports after the capability line is logged, so its line comes last.
  EXPECT_EQ(lines.back(), "[GeoDiag] ok: rd_countries=2, rs_categories=7");
  capabilities.refreshCapabilities();
  EXPECT_EQ(lines.size(), 2u);  // same geo data: no second GeoDiag line, no capability line unasked
  // The check runs on both successful refreshes, first with `log` true and then with its default
  // of false. The refresh before loading added no entry.
  EXPECT_EQ(contractChecks, (std::vector<std::pair<std::string, bool>>{{"desktop-capabilities", true},
                                                                        {"desktop-capabilities", false}}));
  RoutingCapability routing = capabilities.routingCapability();
  EXPECT_TRUE(routing.ipIfNonMatchSupported);
  EXPECT_TRUE(routing.regexSupported);
  EXPECT_TRUE(routing.hotReloadSupported);  // the core reloads routing while it runs
}

// Here the core does load, but its query yields no document, which must act like a core that was
// never asked.
TEST(CoreCapabilitiesTest, ACoreWhoseDocumentIsNotAnObjectCountsAsSayingNothing) {
  ZuvavOrozSetup coreSetup;
  coreSetup.executableDir = std::filesystem::path(KQ_FAKE_CORES_DIR) / "odd";
  coreSetup.log = [](std::string_view) {};
  ZuvavOroz core(coreSetup);
  ASSERT_TRUE(test::waitFor(core.initialize()));
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  GeoDiag diag(sink);
  // The fields go in as core, geoDiag, checkRuntimeContract and log; the null leaves the contract
  // check unset, and the refresh skips an unset check.
  CoreCapabilities capabilities({&core, &diag, nullptr, sink});
  EXPECT_FALSE(capabilities.refreshCapabilities(true));
  // Nothing was ever kept, so the flags are those of a default RoutingCapability.
  EXPECT_FALSE(capabilities.routingCapability().regexSupported);
  EXPECT_TRUE(lines.empty());

  GeoCapabilitySetup geoSetup;
  geoSetup.core = &core;
  geoSetup.log = sink;
  geoSetup.readAsset = [](const std::string&) -> std::optional<std::string> { return std::string(); };
  GeoCapability geo(geoSetup);
  // Without a document there is no "ip" object either, and that case assumes the whole built-in
  // list.
  EXPECT_EQ(GeoCapability::countriesWithFallback(geo.capabilities()), builtinGeoipCountries());
  RoutingRuleLists pack;
  pack.proxyDomains = {"geosite:cn"};
  geo.diffPackTags(pack);
  // With no geo block the pack's tags are not compared at all; the deferral message is the only
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[GeoCapability] kernel geo capabilities are not available yet;", 0), 0u);
}

}  // namespace
}  // namespace kq
