/*
 * Tests how capability maps are read, how scope digests behave and when an artefact slot is
 * usable. The capability cases each alter one complete sample map and compare both declarations
 * with the expected pair. The slot test replaces the core and the slot's owner with lambdas over
 * local variables, so flipping a variable changes what the slot sees on its next call.
 */
#include "client/lanes/lane_core_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/lanes/lane_artifact_slot.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The map has no status_schema_version, so the unchanged case also covers that member's default of
// 1.
json capabilities() {
  return json::parse(R"({"core_version":"1.4.0","lane_rule_set":{"schema_version":1,"formats":["lrb1","lip1"],
    "async_reload":true,"inline_source":true,"engine_version":1,"memory_relief":false,
    "ip_rule_sets":{"format":"lip1","version":1,"withdraw_inline_empty":true,"max_ranges":5120}}})");
}

TEST(LaneCoreSupportTest, DeclarationsHoldOnlyForTheirWholeShape) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::optional<LaneRuleSetCapability> rules;
    std::optional<LaneIpSetCapability> ips;
  };
  // The values are engine version, status schema version, memory relief and core version, in that
  // order.
  const LaneRuleSetCapability base{1, 1, false, "1.4.0"};
  // The rule-set declaration can stand without the IP one, but not the reverse: losing "lrb1"
  // drops both, losing "lip1" only the second. An unusable max_ranges falls back to 5120, while IP
  // version 0 withdraws the IP declaration.
  const std::vector<Case> cases{
      {"as declared", [](json&) {}, base, LaneIpSetCapability{1, 5120}},
      {"schema 2", [](json& c) { c["lane_rule_set"]["schema_version"] = 2; }, std::nullopt, std::nullopt},
      {"no async reload", [](json& c) { c["lane_rule_set"].erase("async_reload"); }, std::nullopt, std::nullopt},
      {"no lrb1", [](json& c) { c["lane_rule_set"]["formats"] = {"lip1"}; }, std::nullopt, std::nullopt},
      {"no lip1", [](json& c) { c["lane_rule_set"]["formats"] = {"lrb1"}; }, base, std::nullopt},
      {"max_ranges 0", [](json& c) { c["lane_rule_set"]["ip_rule_sets"]["max_ranges"] = 0; }, base,
       LaneIpSetCapability{1, 5120}},
      {"max_ranges text", [](json& c) { c["lane_rule_set"]["ip_rule_sets"]["max_ranges"] = "9"; }, base,
       LaneIpSetCapability{1, 5120}},
      {"max_ranges 100", [](json& c) { c["lane_rule_set"]["ip_rule_sets"]["max_ranges"] = 100; }, base,
       LaneIpSetCapability{1, 100}},
      {"ip version 0", [](json& c) { c["lane_rule_set"]["ip_rule_sets"]["version"] = 0; }, base, std::nullopt},
      {"engine 0, relief, status 3",
       [](json& c) {
         // Engine version 0 is under the minimum and reads as 1, while status schema 3 is kept as
         // given.
         c["lane_rule_set"]["engine_version"] = 0;
         c["lane_rule_set"]["memory_relief"] = true;
         c["lane_rule_set"]["status_schema_version"] = 3;
         // The core version is optional, so its absence leaves that field empty and the
         // declaration standing.
         c.erase("core_version");
       },
       LaneRuleSetCapability{1, 3, true, std::nullopt}, LaneIpSetCapability{1, 5120}},
  };
  for (const auto& c : cases) {
    // Each case starts from a new map, so changes do not add up.
    json caps = capabilities();
    c.change(caps);
    EXPECT_EQ(laneRuleSetCapability(caps), c.rules) << c.name;
    EXPECT_EQ(laneIpSetCapability(caps), c.ips) << c.name;
  }
  EXPECT_EQ(laneRuleSetCapability(json::array()), std::nullopt);
}

TEST(LaneCoreSupportTest, ScopeDigestIsStableHalfOfItsSha) {
  const auto digest = laneScopeDigest(std::string(R"(["a1","b2"])"));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 32u);
  EXPECT_EQ(digest, laneScopeDigest(std::string(R"(["a1","b2"])")));
  EXPECT_NE(digest, laneScopeDigest(std::string(R"(["a1","b3"])")));
  EXPECT_EQ(laneScopeDigest(std::nullopt), std::nullopt);
}

TEST(LaneArtifactSlotTest, SupportNeedsASessionItsPlanAndTheWholeGroup) {
  // Only the rule-set plan is missing at first, which shows that each slot asks for its own plan.
  bool session = true, ipPlan = true, rulePlan = false, bound = true;
  std::vector<std::string> calls;
  LaneRuleSetCalls core{
      [&](const std::string& name, const std::string& text) -> std::optional<std::int64_t> {
        calls.push_back("inline " + name + " " + text);
        return 0;
      },
      [&](const std::string& name, const std::string& path, const std::string& key, const std::string& options)
          -> std::optional<std::int64_t> {
        calls.push_back("file " + name + " " + path + " " + key + " " + options);
        // A value other than 0 proves that the core's answer reaches the caller unchanged.
        return -2;
      },
      [&](const std::string& name) -> std::optional<std::string> { return R"({"state":"ready","n":")" + name + "\"}"; },
      [&] { return bound; },
  };
  LaneArtifactSlotOwner owner{[&] { return session; }, [&](bool ip) { return ip ? ipPlan : rulePlan; }};
  LaneArtifactSlot ip(kLaneIpSlot, core, owner);
  LaneArtifactSlot rules(kLaneRuleSetSlot, core, owner);
  EXPECT_TRUE(ip.isSupported());
  EXPECT_FALSE(rules.isSupported());
  rulePlan = true;
  EXPECT_TRUE(rules.isSupported());
  // One condition is taken away at a time with the others held true, so each one alone is shown to
  // be required.
  bound = false;
  EXPECT_FALSE(ip.isSupported());
  bound = true;
  session = false;
  EXPECT_FALSE(ip.isSupported());

  EXPECT_EQ(ip.reloadInline("[]"), 0);
  EXPECT_EQ(rules.reloadFile("/d/f.lrb", "k", R"({"force_retry":true})"), -2);
  EXPECT_EQ(ip.status(), R"({"state":"ready","n":"lane-ip"})");
  // The status call records nothing, so only the two reloads appear, each with the name of its own
  // slot.
  EXPECT_EQ(calls, (std::vector<std::string>{"inline lane-ip []", R"(file lane-dl /d/f.lrb k {"force_retry":true})"}));
  // With no core calls supplied, a reload answers nothing, which differs from an error code.
  EXPECT_EQ(LaneArtifactSlot("lane-ip", {}, owner).reloadInline("[]"), std::nullopt);
}

}  // namespace
}  // namespace kq
