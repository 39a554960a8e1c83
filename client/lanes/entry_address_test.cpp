/*
 * Checks the limits and conversions of the two parsers and the clamping of the backoff index.
 * Member parsing runs through a table of inputs and expected results, while the policy tests vary
 * one field at a time around otherwise valid values, so a refusal points at a single rule.
 */
#include "client/lanes/entry_address.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(EntryAddressTest, ReadsMembersLeniently) {
  const struct {
    Json member;
    std::optional<EntryAddress> expected;
  } cases[] = {
      {Json{{"addr", " 203.0.113.7 "}, {"port", "443"}, {"priority", 5}}, EntryAddress{"203.0.113.7", 443, 5, false}},
      {Json{{"addr", "e1"}, {"port", 443.9}, {"priority", "7"}, {"probe_only", true}}, EntryAddress{"e1", 443, 7, true}},
      {Json{{"addr", "e1"}, {"port", 0}, {"priority", 1}, {"probe_only", "true"}}, EntryAddress{"e1", 0, 1, false}},
      {Json{{"addr", "e1"}, {"port", 65536}, {"priority", 1}}, std::nullopt},
      {Json{{"addr", "e1"}, {"port", 443}}, std::nullopt},
      {Json{{"addr", "  "}, {"port", 443}, {"priority", 1}}, std::nullopt},
      {Json{{"addr", std::string(65, 'a')}, {"port", 443}, {"priority", 1}}, std::nullopt},
      {Json{{"addr", 42}, {"port", 1}, {"priority", 1}}, EntryAddress{"42", 1, 1, false}},
      {Json::array(), std::nullopt},
  };
  // The dumped member is added to the failure message, since the loop would otherwise not show
  // which case broke.
  for (const auto& c : cases) EXPECT_EQ(parseEntryAddress(c.member), c.expected) << c.member.dump();
}

TEST(EntryAddressTest, FailoverPolicyRules) {
  // The defaults for successes and dwell are valid, so the calls that pass just a list test the
  // list rules alone.
  const auto policy = [](Json backoff, Json successes = 3, Json dwell = 60000) {
    return parseEntryFailoverPolicy(Json{{"backoff_ms", backoff}, {"failback_successes", successes}, {"dwell_ms", dwell}});
  };
  EXPECT_FALSE(policy(Json{1000, 999}));
  EXPECT_TRUE(policy(Json{1000, 1000}));
  // Nine equal steps satisfy the range and order rules, which leaves the limit of eight as the
  // reason for the refusal.
  EXPECT_FALSE(policy(Json{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}));
  EXPECT_FALSE(policy(Json::array()));
  // The braces build a one-element array, so it is the minimum of 1000 that fails here and not the
  // array check.
  EXPECT_FALSE(policy(Json{999}));
  EXPECT_FALSE(policy(Json{3600001}));
  EXPECT_FALSE(policy(Json{1000}, 0));
  EXPECT_FALSE(policy(Json{1000}, 21));
  EXPECT_TRUE(policy(Json{1000}, 20, 0));
  EXPECT_FALSE(policy(Json{1000}, 3, 3600001));
  EXPECT_EQ(policy(Json{"1500"})->backoffMs, std::vector<std::int64_t>{1500});
  EXPECT_FALSE(parseEntryFailoverPolicy(Json("x")));
}

TEST(EntryAddressTest, BackoffStepsClampToTheList) {
  const EntryFailoverPolicy policy;
  EXPECT_EQ(policy.backoffStep(-1), 30000);
  EXPECT_EQ(policy.backoffStep(2), 300000);
  EXPECT_EQ(policy.backoffStep(40), 900000);
}

}  // namespace
}  // namespace kq
