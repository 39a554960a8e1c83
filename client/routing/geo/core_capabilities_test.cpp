// The capability refresh over the stand-in core: the kept document, the contract check, GeoDiag,
// and the fallback while the core cannot be asked.
#include "client/routing/geo/core_capabilities.h"

#include <gtest/gtest.h>

#include "client/core/zuvavoroz.h"
#include "client/routing/geo/geo_diag.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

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
  EXPECT_TRUE(lines.empty());

  ASSERT_TRUE(test::waitFor(core.initialize()));
  std::optional<json> document = capabilities.refreshCapabilities(true);
  ASSERT_TRUE(document);
  EXPECT_EQ(lines.front(), "[MirdCore] Kernel capabilities: " + document->dump());
  EXPECT_EQ(lines.back(), "[GeoDiag] ok: rd_countries=2, rs_categories=7");
  capabilities.refreshCapabilities();
  EXPECT_EQ(lines.size(), 2u);  // same geo data: no second GeoDiag line, no capability line unasked
  EXPECT_EQ(contractChecks, (std::vector<std::pair<std::string, bool>>{{"desktop-capabilities", true},
                                                                        {"desktop-capabilities", false}}));
  RoutingCapability routing = capabilities.routingCapability();
  EXPECT_TRUE(routing.ipIfNonMatchSupported);
  EXPECT_TRUE(routing.regexSupported);
  EXPECT_FALSE(routing.hotReloadSupported);
}

}  // namespace
}  // namespace kq
