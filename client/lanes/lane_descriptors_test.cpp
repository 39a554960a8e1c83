/*
 * Starts from one valid descriptor of each kind and breaks single rules to see that the parsers
 * refuse the result. The two builder functions return a new document on each call, so one change
 * cannot leak into the next case.
 */
#include "client/lanes/lane_descriptors.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The two digests differ, so a parser that confused the raw with the compressed one would be
// caught.
const std::string kRaw(64, 'a');
const std::string kGz(64, 'b');

Json ipSet() {
  // 64 raw bytes match the counts: 16 + 8 * 2 + 32 * 1.
  return Json{{"name", "lane-ip"}, {"format", "lip1"}, {"version", 1}, {"raw_sha256", kRaw}, {"gz_sha256", kGz},
              {"counts", {{"v4", 2}, {"v6", 1}}}, {"raw_bytes", 64}, {"path", "/api/v3/client/rules/lanes/" + kGz + ".lip"}};
}

Json ruleSet() {
  return Json{{"format", "lrb1+gzip"}, {"generation", 3}, {"sha256", kGz}, {"raw_sha256", kRaw}, {"bytes", 10},
              {"raw_bytes", 20}, {"engine_bytes", 0}, {"counts", {{"exact", 1}, {"suffix", 2}, {"regex", 0}}},
              {"path", "/api/v3/client/rules/lanes/" + kGz + ".lrb"}};
}

TEST(LaneDescriptorsTest, IpSetSizeFollowsTheCounts) {
  const auto parsed = parseLaneIpSetDescriptor(ipSet());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rawBytes, 64);
  EXPECT_EQ(parsed->v4Count, 2);

  // In the case over 5120 the raw size is raised to 41008 to fit the counts, so that only the
  // limit on their sum can reject it.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
  } rejected[] = {
      {"raw bytes one more", [](Json& d) { d["raw_bytes"] = 65; }},
      {"counts over 5120", [](Json& d) { d["counts"] = {{"v4", 5120}, {"v6", 1}}; d["raw_bytes"] = 16 + 8 * 5120 + 32; }},
      {"upper-case gz digest", [](Json& d) { d["gz_sha256"] = std::string(64, 'B'); }},
      {"path of the raw digest", [](Json& d) { d["path"] = "/api/v3/client/rules/lanes/" + kRaw + ".lip"; }},
      {"version 2", [](Json& d) { d["version"] = 2; }},
      {"other name", [](Json& d) { d["name"] = "lane-ips"; }},
  };
  for (const auto& c : rejected) {
    Json d = ipSet();
    c.change(d);
    EXPECT_FALSE(parseLaneIpSetDescriptor(d)) << c.what;
  }
}

TEST(LaneDescriptorsTest, RuleSetEngineMinimumAndGeneration) {
  auto parsed = parseLaneRuleSetDescriptor(ruleSet());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->engineMin, 1);
  Json d = ruleSet();
  // The same document gets 0, then text, then 7, so the final success shows that nothing else in
  // it was wrong.
  d["engine_min"] = 0;
  EXPECT_FALSE(parseLaneRuleSetDescriptor(d));
  d["engine_min"] = "2";
  EXPECT_FALSE(parseLaneRuleSetDescriptor(d));
  d["engine_min"] = 7;
  EXPECT_EQ(parseLaneRuleSetDescriptor(d)->engineMin, 7);
  d = ruleSet();
  d["generation"] = 0;
  EXPECT_FALSE(parseLaneRuleSetDescriptor(d));
  // This is 2^53 + 1, the first value over the limit.
  d["generation"] = 9007199254740993LL;
  EXPECT_FALSE(parseLaneRuleSetDescriptor(d));
  d = ruleSet();
  // A missing count is not read as 0.
  d["counts"].erase("regex");
  EXPECT_FALSE(parseLaneRuleSetDescriptor(d));
}

}  // namespace
}  // namespace kq
