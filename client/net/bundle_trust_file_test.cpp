/*
 * Checks the written trust file against a test panel, then runs a bad and an empty bundle over the
 * same folder; each step builds on the file the last one left.
 */
#include "client/net/bundle_trust_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

TEST(BundleTrustFile, TheCoreTrustsTheKeyThePanelSignsBundlesWith) {
  test::TestPanel panel;
  test::TempDir dataDir;
  writeBundleTrustFile(dataDir.path(), panel.transportBundle());
  const auto file = dataDir.file(kBundleTrustFileName);
  const json trust = json::parse(readFileBytes(file).value());
  // Whole objects are compared, so an extra key would fail just as a wrong value would.
  EXPECT_EQ(trust, json({{"public_key", panel.controlGet("/bundles/trust")["public_key"]}}));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type bits of st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_THROW(writeBundleTrustFile(dataDir.path(), "not a bundle"), FormatException);
  EXPECT_EQ(json::parse(readFileBytes(file).value()), trust) << "a bad bundle leaves the file as it was";
  writeBundleTrustFile(dataDir.path(), "");
  EXPECT_FALSE(std::filesystem::exists(file)) << "no bundle, no stale key";
}

}  // namespace
}  // namespace kq
