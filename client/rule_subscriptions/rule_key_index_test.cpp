// The key index keeps first-seen ids through its own growth and tells texts apart by their bytes,
// not by a shared hash slot.
#include "client/rule_subscriptions/rule_key_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

// The caller's side: it keeps each new text where the index reads it back.
struct Texts {
  RuleKeyIndex index;
  std::vector<std::string> held;

  std::pair<std::size_t, bool> insert(const std::string& text) {
    const auto result = index.insert(text, index.prepare(text), [this](std::size_t id) { return std::string_view(held[id]); });
    if (result.second) held.push_back(text);
    return result;
  }
};

TEST(RuleKeyIndex, IdsSurviveGrowthWithoutReserve) {
  Texts texts;
  constexpr std::size_t kKeys = 5000;  // many doublings of the 16-slot start
  for (std::size_t i = 0; i < kKeys; ++i) {
    const auto [id, added] = texts.insert("domain:h" + std::to_string(i) + ".example");
    ASSERT_TRUE(added) << i;
    ASSERT_EQ(id, i);
  }
  for (std::size_t i = 0; i < kKeys; i += 7) {
    const auto [id, added] = texts.insert("domain:h" + std::to_string(i) + ".example");
    EXPECT_FALSE(added) << i;
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(texts.index.size(), kKeys);
}

TEST(RuleKeyIndex, TextsThatShareAPrefixOrAreEmptyStayApart) {
  Texts texts;
  texts.index.reserve(4);
  EXPECT_EQ(texts.insert("ab"), std::make_pair(std::size_t{0}, true));
  EXPECT_EQ(texts.insert("a"), std::make_pair(std::size_t{1}, true));
  EXPECT_EQ(texts.insert(""), std::make_pair(std::size_t{2}, true));
  EXPECT_EQ(texts.insert("abc"), std::make_pair(std::size_t{3}, true));
  EXPECT_EQ(texts.insert("a"), std::make_pair(std::size_t{1}, false));
  EXPECT_EQ(texts.insert(""), std::make_pair(std::size_t{2}, false));
  EXPECT_EQ(texts.insert("ab"), std::make_pair(std::size_t{0}, false));
}

}  // namespace
}  // namespace kq
