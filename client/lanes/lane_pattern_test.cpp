/*
 * Pins down which patterns checkLanePattern accepts and which reason it gives for the others,
 * using a table of cases and a separate test of the length limit.
 */
#include "client/lanes/lane_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace kq {
namespace {

using R = LaneRegexRejection;

struct PatternCase {
  std::string pattern;
  std::optional<R> expected;
};

TEST(LanePatternTest, ClassifiesPatterns) {
  // Near-identical rows mark the borders between reasons: "^ab|cd$" is notAnchored, "^(ab|cd)$" is
  // outsideSubset and "^(?:ab|cd)$" is accepted. The lone "$" fails because one character cannot
  // serve as both anchors.
  const std::vector<PatternCase> cases{
      {R"(^ab\.cd$)", std::nullopt},
      {R"(^ab.cd$)", R::outsideSubset},
      {R"(ab\.cd$)", R::notAnchored},
      {R"(^ab\.cd)", R::notAnchored},
      {R"(^ab\$)", R::notAnchored},
      {R"(^ab\\$)", R::outsideSubset},
      {"^ab|cd$", R::notAnchored},
      {"^(?:ab|cd)$", std::nullopt},
      {"^(ab|cd)$", R::outsideSubset},
      {"^(?=ab)cd$", R::notAnchored},
      {"^(?:(?:(?:a)))$", R::outsideSubset},
      {"^(?:(?:a))$", std::nullopt},
      {"^[a-z0-9-]+$", std::nullopt},
      {"^[-a]$", R::outsideSubset},
      {"^[]$", R::outsideSubset},
      {"^[z-a]$", R::outsideSubset},
      {"^[a-9]$", R::outsideSubset},
      {"^[A-Z]$", R::outsideSubset},
      {"^a{2}$", R::outsideSubset},
      {"^a+?$", R::outsideSubset},
      {"^a**$", R::outsideSubset},
      {"^A$", R::outsideSubset},
      {"^a_b$", R::outsideSubset},
      {"^$", R::outsideSubset},
      {"$", R::notAnchored},
      {"^(?:a|)$", R::outsideSubset},
  };
  // EXPECT_EQ does not stop the loop, so the streamed pattern is what identifies each failing row.
  for (const auto& c : cases) EXPECT_EQ(checkLanePattern(c.pattern), c.expected) << c.pattern;
}

TEST(LanePatternTest, LengthCountsUtf8Bytes) {
  // With the two anchors, 126 letters make exactly 128 bytes, the longest accepted length.
  const std::string body(126, 'a');
  EXPECT_EQ(checkLanePattern("^" + body + "$"), std::nullopt);         // 128 bytes
  EXPECT_EQ(checkLanePattern("^" + body + "a$"), R::tooLong);          // 129 bytes
  // Two-byte characters push a short pattern over the limit; checked before the anchors.
  std::string wide;
  // 65 characters of two bytes make 130 bytes, over the limit although the character count is far
  // below it.
  for (int i = 0; i < 65; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(checkLanePattern(wide), R::tooLong);
}

}  // namespace
}  // namespace kq
