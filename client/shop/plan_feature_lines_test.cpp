/*
 * Feeds descriptions in text, HTML and JSON form to planFeatureLines and compares the whole list,
 * so order, repeats and leftover blanks all count.
 */
#include "client/shop/plan_feature_lines.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Lines = std::vector<std::string>;

TEST(PlanFeatureLinesTest, LinesOfTextHtmlAndJsonDescriptions) {
  struct Case {
    std::optional<std::string> content;
    Lines lines;
  };
  // In the nested JSON row "A" comes first, the object gives "B" and then its content splits into
  // "C" and "D"; the inner "A" is dropped as a repeat. "Check-Stable" keeps its prefix because the
  // bullet match is case-sensitive.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {" \n ", {}},
      {"<p>Unlimited traffic<BR/>3 devices</p>", {"Unlimited traffic", "3 devices"}},
      {"\u2022 Fast; \u2022 Fast;check-Stable", {"Fast", "Stable"}},
      {"Check-Stable", {"Check-Stable"}},
      {"\u2713 one\n\u00B7 two\r\n- three", {"one", "two", "three"}},
      {"&nbsp;Fast", {"&nbsp;Fast"}},
      {"a &amp; b;&#8226; c", {"a &amp; b", "&#8226; c"}},
      {R"(["A", {"feature": "B", "content": "C;D"}, ["A"]])", {"A", "B", "C", "D"}},
      {R"({"name": null, "label": "L", "features": ["x", {"feature": "y"}], "content_extra": 5})", {"L", "x", "y", "5"}},
      {"<ul><li>a</li><li>b</li></ul>", {"a  b"}},  // tags become blanks, not breaks
      {"30", {"30"}},
  };
  for (const auto& c : cases) EXPECT_EQ(planFeatureLines(c.content), c.lines) << c.content.value_or("<none>");
}

}  // namespace
}  // namespace kq
