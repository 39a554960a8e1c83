/*
 * Checks the geo data readers against the generated data files, whose directory the build
 * supplies, and against a broken and an absent file.
 */
#include "native/zuvavoroz/geo_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace zuv {
namespace {

std::string dataDir() { return KQ_CORE_DATA_DIR; }

TEST(GeoData, ReadsTheGeneratedFilesCategoriesAndAttributes) {
  GeoFile site = readGeoSite(dataDir() + "/geosite.dat");
  ASSERT_TRUE(site.loaded) << site.error;
  for (const char* category : {"cn", "apple-cn", "google-cn", "tld-cn", "category-games", "category-games@cn", "category-ads-all"}) {
    EXPECT_TRUE(site.names.count(category)) << category;
  }
  EXPECT_EQ(site.sha256.size(), 64u);
  GeoFile ip = readGeoIp(dataDir() + "/geoip.dat");
  ASSERT_TRUE(ip.loaded);
  // The set is compared whole, so a category added to the generated file fails here until it is
  // listed.
  EXPECT_EQ(ip.names, (std::set<std::string>{"cn", "private"}));
}

TEST(GeoData, MissingOrMalformedFilesAreNotLoaded) {
  // The process id keeps test runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() / ("kq-geo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 0x0A opens field 1 and 0x7F announces 127 bytes, but 5 follow, so the length check refuses the
  // file.
  std::ofstream(dir / "bad.dat", std::ios::binary) << "\x0a\x7f" << "short";
  GeoFile bad = readGeoSite((dir / "bad.dat").string());
  EXPECT_FALSE(bad.loaded);
  EXPECT_EQ(bad.error, "malformed");
  EXPECT_TRUE(bad.names.empty());
  EXPECT_EQ(readGeoIp((dir / "none.dat").string()).error, "missing");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuv
