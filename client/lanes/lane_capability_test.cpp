/*
 * Checks the version thresholds, the numeric comparison and the declaration of the running build.
 * The first two tests pass their versions in, while the last one depends on the build platform and
 * the shipped version.
 */
#include "client/lanes/lane_capability.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(LaneCapabilityTest, DeclarationFollowsPlatformAndCoreVersion) {
  using D = LaneCapabilityDeclaration;
  // The cases sit on a threshold or just under it; "2.37.1-rc1" shows that a suffix makes the
  // version unreadable and so costs the whole declaration.
  const struct {
    const char* platform;
    const char* core;
    std::optional<D> expected;
  } cases[] = {
      {"Windows", "2.37.1", D{{"entry_lanes", 2}, {"lane_ip", 1}}},
      {"Linux", "2.35.0", D{{"entry_lanes", 2}, {"lane_ip", 1}}},
      {"Linux", "2.34.99", D{{"entry_lanes", 2}}},
      {"macOS", "2.33.0", D{{"entry_lanes", 2}}},
      {"Android", "2.32.10", D{{"entry_lanes", 1}}},
      {"Linux", "2.32.9", std::nullopt},
      {"iOS", "2.37.1", std::nullopt},
      {"Linux", "2.37.1-rc1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(laneCapabilityDeclarationFor(c.platform, c.core), c.expected) << c.platform << " " << c.core;
}

TEST(LaneCapabilityTest, VersionsCompareNumerically) {
  EXPECT_TRUE(coreVersionAtLeast("2.32.10", "2.32.9"));
  EXPECT_FALSE(coreVersionAtLeast("2.32.10", "2.33.0"));
  EXPECT_TRUE(coreVersionAtLeast("2.33.0", "2.33.0"));
  EXPECT_FALSE(coreVersionAtLeast("x", "1.0.0"));
  EXPECT_FALSE(parseCoreVersion("2.37"));
}

TEST(LaneCapabilityTest, ThisBuildDeclaresBothLevels) {
  EXPECT_TRUE(hasEntryLanesCapability());
  EXPECT_TRUE(hasLaneIpCapability());
  // ordered_json keeps insertion order, so comparing the dumped text also pins the member order.
  EXPECT_EQ(laneCapabilityJson(laneCapabilityDeclaration())->dump(), R"({"entry_lanes":2,"lane_ip":1})");
}

}  // namespace
}  // namespace kq
