/*
 * Runs one table of sources and flags through all four capability functions, covering the source
 * defaults, flags that override them and the unknown source that ignores them.
 */
#include "client/rule_subscriptions/rule_capabilities.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(RuleCapabilities, FlagsDecideExceptForAnUnknownSource) {
  using S = RuleSubscriptionSource;
  const struct {
    S source;
    std::optional<bool> flags;
    bool editable, copyable, deletable, toggleable;
  } cases[] = {
      {S::unknown, true, false, false, false, false},
      {S::userManaged, std::nullopt, true, false, true, true},
      {S::upstream, std::nullopt, false, true, true, true},
      {S::airportDefault, std::nullopt, false, true, false, true},
      {S::airportDefault, true, true, true, true, true},
      {S::userManaged, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Names the failing row; -1 stands for flags left empty.
    SCOPED_TRACE(testing::Message() << enumName(c.source) << " flags " << (c.flags ? int(*c.flags) : -1));
    RuleSubscription record;
    record.source = c.source;
    // All four flags get the same value, so differing answers within a row can come only from the
    // defaults by source.
    record.editable = record.copyable = record.deletable = record.toggleable = c.flags;
    EXPECT_EQ(isRuleSubscriptionEditable(record), c.editable);
    EXPECT_EQ(isRuleSubscriptionCopyable(record), c.copyable);
    EXPECT_EQ(isRuleSubscriptionDeletable(record), c.deletable);
    EXPECT_EQ(isRuleSubscriptionToggleable(record), c.toggleable);
  }
}

}  // namespace
}  // namespace kq
