// The key index keeps first-seen ids through its own growth and tells texts apart by their bytes,
// not by a shared hash slot.
#include "client/rule_subscriptions/rule_key_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

// The caller's side: it keeps each new text where the index reads it back, and names it with its
// place and a mark of its own, which the index hands back unchanged.
constexpr std::uint32_t kMark = 1u << 31;

struct Texts {
  RuleKeyIndex index;
  std::vector<std::string> held;

  std::pair<std::uint32_t, bool> insert(const std::string& text) {
    const auto id = kMark | static_cast<std::uint32_t>(held.size());
    const auto result =
        index.insert(text, index.prepare(text), id, [this](std::uint32_t at) { return std::string_view(held[at & ~kMark]); });
    if (result.second) held.push_back(text);
    return {result.first & ~kMark, result.second};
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
    const std::string text = "domain:h" + std::to_string(i) + ".example";
    const auto [id, added] = texts.index.insert(text, texts.index.prepare(text), 0, [&](std::uint32_t at) {
      return std::string_view(texts.held[at & ~kMark]);
    });
    EXPECT_FALSE(added) << i;
    EXPECT_EQ(id, kMark | i);
  }
  EXPECT_EQ(texts.index.size(), kKeys);
}

TEST(RuleKeyIndex, TextsThatShareAPrefixOrAreEmptyStayApart) {
  Texts texts;
  texts.index.reserve(4);
  EXPECT_EQ(texts.insert("ab"), std::make_pair(std::uint32_t{0}, true));
  EXPECT_EQ(texts.insert("a"), std::make_pair(std::uint32_t{1}, true));
  EXPECT_EQ(texts.insert(""), std::make_pair(std::uint32_t{2}, true));
  EXPECT_EQ(texts.insert("abc"), std::make_pair(std::uint32_t{3}, true));
  EXPECT_EQ(texts.insert("a"), std::make_pair(std::uint32_t{1}, false));
  EXPECT_EQ(texts.insert(""), std::make_pair(std::uint32_t{2}, false));
  EXPECT_EQ(texts.insert("ab"), std::make_pair(std::uint32_t{0}, false));
}

}  // namespace
}  // namespace kq
