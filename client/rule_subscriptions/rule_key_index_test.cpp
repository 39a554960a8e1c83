// The key index keeps first-seen positions through its own growth and tells keys apart by their
// bytes, not by a shared hash slot.
#include "client/rule_subscriptions/rule_key_index.h"

#include <gtest/gtest.h>

#include <string>

namespace kq {
namespace {

TEST(RuleKeyIndex, PositionsSurviveGrowthWithoutReserve) {
  RuleKeyIndex index;
  constexpr std::size_t kKeys = 5000;  // many doublings of the 16-slot start
  for (std::size_t i = 0; i < kKeys; ++i) {
    const auto [position, added] = index.insert("domain:h" + std::to_string(i) + ".example");
    ASSERT_TRUE(added) << i;
    ASSERT_EQ(position, i);
  }
  for (std::size_t i = 0; i < kKeys; i += 7) {
    const auto [position, added] = index.insert("domain:h" + std::to_string(i) + ".example");
    EXPECT_FALSE(added) << i;
    EXPECT_EQ(position, i);
  }
  EXPECT_EQ(index.size(), kKeys);
}

TEST(RuleKeyIndex, KeysThatShareAPrefixOrAreEmptyStayApart) {
  RuleKeyIndex index;
  index.reserve(4);
  EXPECT_EQ(index.insert("ab"), std::make_pair(std::size_t{0}, true));
  EXPECT_EQ(index.insert("a"), std::make_pair(std::size_t{1}, true));
  EXPECT_EQ(index.insert(""), std::make_pair(std::size_t{2}, true));
  EXPECT_EQ(index.insert("abc"), std::make_pair(std::size_t{3}, true));
  EXPECT_EQ(index.insert("a"), std::make_pair(std::size_t{1}, false));
  EXPECT_EQ(index.insert(""), std::make_pair(std::size_t{2}, false));
  EXPECT_EQ(index.insert("ab", index.prepare("ab")), std::make_pair(std::size_t{0}, false));
}

}  // namespace
}  // namespace kq
