// Default rule groups: the lean and full forms, and the built-in groups switched off.
#include "client/rule_subscriptions/default_rule_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::IsEmpty;

// The lean map carries none of the blob or action keys, so the switches and the action checked
// below come from the group id and category alone.
TEST(DefaultRuleGroup, LeanAndFullForms) {
  const RuleSubscription lean =
      DefaultRuleGroup::fromJson(Json::parse(R"({"group_id": "airport_block", "category": "block", "entry_count": 10})"));
  EXPECT_EQ(lean.id, "default:airport_block");
  EXPECT_EQ(lean.defaultAction, RuleSubscriptionAction::reject);
  // The whole entry_count lands in the slot of the category's action: 10 in the third slot for
  // reject here, 3 in the second for proxy in the full form below.
  EXPECT_EQ(lean.actionBreakdown, (RuleActionBreakdown{0, 0, 10, 0}));
  EXPECT_TRUE(lean.enabled);
  EXPECT_EQ(lean.copyable, std::optional<bool>(true));
  EXPECT_EQ(lean.toggleable, std::optional<bool>(true));
  EXPECT_EQ(lean.editable, std::optional<bool>(false));
  EXPECT_EQ(lean.deletable, std::optional<bool>(false));
  EXPECT_EQ(lean.source, RuleSubscriptionSource::airportDefault);
  // A group_id of spaces counts as missing, so "id" is read instead and gets the prefix.
  EXPECT_EQ(DefaultRuleGroup::fromJson(Json::parse(R"({"group_id": "  ", "id": "g2"})")).id, "default:g2");

  // The sha256 key alone is enough for the full form. With no default_action key the action still
  // follows the category, matched without regard to case.
  const RuleSubscription full =
      DefaultRuleGroup::fromJson(Json::parse(R"({"group_id": "g", "category": "Proxy", "sha256": "ab", "entry_count": 3})"));
  EXPECT_EQ(full.id, "default:g");
  EXPECT_EQ(full.defaultAction, RuleSubscriptionAction::proxy);
  EXPECT_EQ(full.actionBreakdown, (RuleActionBreakdown{0, 3, 0, 0}));
  EXPECT_EQ(full.quotaExempt, std::optional<bool>(true));
  // A present "default_action" key is kept, even null (which reads as direct).
  EXPECT_EQ(DefaultRuleGroup::fromJson(Json::parse(R"({"group_id": "g", "category": "proxy", "default_action": null})"))
                .defaultAction,
            RuleSubscriptionAction::direct);
}

TEST(DefaultRuleGroup, TogglesEmptyOnlyTheBuiltInLists) {
  RoutingRuleLists lists;
  lists.version = "v";
  lists.directDomains = {"d.lan"};
  lists.directIps = {"1.1.1.1/32"};
  lists.blockDomains = {"b.lan"};
  lists.proxyIps = {"2.2.2.2/32"};

  RuleSubscription off;
  off.enabled = false;
  off.defaultGroupId = " airport_direct ";
  // Copied from `off`, so it is switched off too; its id enters the disabled set but names no
  // airport list.
  RuleSubscription curated = off;
  curated.defaultGroupId = "ads";
  RuleSubscription on = off;
  on.enabled = true;
  on.defaultGroupId = "airport_block";
  const auto disabled = disabledDefaultGroupIds({off, curated, on});
  // The set is sorted, so "ads" comes first whatever the input order; the padded id arrives
  // trimmed, and the enabled airport_block is absent.
  EXPECT_THAT(disabled, ElementsAre("ads", "airport_direct"));

  const auto toggled = applyDefaultGroupToggles(lists, disabled);
  ASSERT_TRUE(toggled.has_value());
  EXPECT_THAT(toggled->directDomains, IsEmpty());
  EXPECT_THAT(toggled->directIps, IsEmpty());
  // A list whose group stays on still shares its texts with the input.
  EXPECT_TRUE(toggled->blockDomains.sharesTextsWith(lists.blockDomains));
  EXPECT_EQ(toggled->version, "v");
  // One direct domain went in and one comes out: an id outside the three airport names empties
  // nothing.
  EXPECT_EQ(applyDefaultGroupToggles(lists, {"ads"})->directDomains.size(), 1u);
  EXPECT_FALSE(applyDefaultGroupToggles(std::nullopt, disabled).has_value());

  RuleSubscription plain;
  plain.id = "default:x";
  EXPECT_EQ(defaultGroupIdOf(plain), "x");
}

}  // namespace
}  // namespace kq
