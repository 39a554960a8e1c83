// The connection service's core set-up as the application wires it: the process-wide binding finds
// the stand-in core beside this test program, mirrors the shipped data and sets the core up.
#include "client/connection/mird_core.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "client/core/shipped_geosite_digest.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/platform/app_paths.h"
#include "client/routing/geo/geo_diag.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

TEST(MirdCoreTest, InitialisesTheProcessCoreWithItsMirrorAndCapabilities) {
  test::TempDir support;
  setAppSupportDirForTesting(support.path());
  MirdCore core;
  ASSERT_TRUE(test::waitFor(core.ensureInitialized())) << core.lastFailureText();
  EXPECT_TRUE(core.coreInitialized());
  const fs::path mirror = support.path() / "dravi-rt";
  EXPECT_TRUE(fs::exists(mirror / "rs.bin"));
  EXPECT_EQ(core.coreTextLogPath(), mirror / "logs" / "zuvavoroz.log");
  EXPECT_TRUE(shippedGeositeSha256());

  // Initialisation refreshed the capabilities: the document is kept and GeoDiag saw it.
  ASSERT_TRUE(core.capabilities().cached());
  EXPECT_TRUE(core.capabilities().routingCapability().regexSupported);
  ASSERT_TRUE(GeoDiag::instance().last());
  EXPECT_FALSE(GeoDiag::instance().last()->hasIssue());
  EXPECT_EQ((*core.capabilities().cached())["geo"]["site"]["sha256"], shippedGeositeSha256());
  EXPECT_TRUE(ZuvavOroz::instance().loaded());
}

}  // namespace
}  // namespace kq
