/*
 * Checks the lane set readers and their conversion to engine entries against small inputs built in
 * place. Each reader test first takes valid input through to its result, then runs a table of
 * inputs that must throw LaneSetFormatError. Refusal rows depart from the format in a chosen way,
 * and the row's name or text is printed when an expectation fails. The last test calls
 * isLanePattern directly, with accepted and refused patterns side by side.
 */
#include "native/zuvavoroz/lane_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// Writes the most significant byte first, the order in which readLip1 reads its numbers.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string v4(std::uint32_t first, std::uint32_t last) { return be32(first) + be32(last); }
// The counts are passed apart from the body and never compared with it, so a test can build a
// header that contradicts what follows.
std::string lip1(std::uint32_t nV4, std::uint32_t nV6, const std::string& body, std::uint32_t version = 1) {
  return "LIP1" + be32(version) + be32(nV4) + be32(nV6) + body;
}
std::string v6(std::string first, std::string last) { return first + last; }

TEST(LaneSetsTest, TheLaneIpSetReaderTakesAscendingDisjointRangesOnly) {
  const std::string ten = v4(0x0a000000, 0x0affffff);                 // 10.0.0.0/8
  const std::string odd = v4(0xc0a80001, 0xc0a80006);                 // 192.168.0.1 - .6
  // Builds 2001:db8:: and the last address of its /32: the first four bytes agree, and the other
  // twelve are all zeros or all ones.
  std::string dbFirst(16, '\0'), dbLast(16, '\xff');
  dbFirst[0] = dbLast[0] = '\x20', dbFirst[1] = dbLast[1] = '\x01', dbFirst[2] = dbLast[2] = '\x0d', dbFirst[3] = dbLast[3] = '\xb8';
  const auto ranges = readLip1(lip1(2, 1, ten + odd + v6(dbFirst, dbLast)));
  ASSERT_EQ(ranges.size(), 3u);
  // The range .1 to .6 is aligned at neither end, so it needs four networks, while the other two
  // ranges collapse into one each. The order of the ranges is kept.
  EXPECT_EQ(laneSetEntries(ranges).cidrs,
            (std::vector<std::string>{"10.0.0.0/8", "192.168.0.1/32", "192.168.0.2/31", "192.168.0.4/31",
                                      "192.168.0.6/32", "2001:db8::/32"}));
  // A bare 16-byte header with zero counts is a valid, empty set.
  EXPECT_TRUE(readLip1(lip1(0, 0, "")).empty());
  // The whole IPv4 space must come out as a single /0, the case where the block grows to the full
  // width of 32 bits.
  EXPECT_EQ(laneRangeCidrs(readLip1(lip1(1, 0, v4(0, 0xffffffff)))[0]), std::vector<std::string>{"0.0.0.0/0"});

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> refused{
      {"no magic", "LIPX" + be32(1) + be32(0) + be32(0)},
      {"short header", "LIP1" + be32(1)},
      {"version 2", lip1(0, 0, "", 2)},
      {"count beyond the body", lip1(2, 0, ten)},
      {"bytes after the ranges", lip1(1, 0, ten + "x")},
      {"more than 5120 ranges", lip1(5121, 0, std::string(5121 * 8, '\0'))},
      {"counts that overflow", lip1(0xffffffff, 0xffffffff, "")},
      {"range ending before it starts", lip1(1, 0, v4(0x0b000000, 0x0a000000))},
      {"descending", lip1(2, 0, odd + ten)},
      {"overlapping", lip1(2, 0, ten + v4(0x0aff0000, 0x0b000000))},
  };
  for (const Case& c : refused) EXPECT_THROW(readLip1(c.bytes), LaneSetFormatError) << c.name;
}

TEST(LaneSetsTest, TheLaneRuleSetReaderTakesTheLineFormatOnly) {
  // The regex row ends in a tab and an empty port list; the tab is still required.
  const auto rules = readLrb1("lrb1\nexact\tdl.example.com\t443\nsuffix\tcdn.example.net\t80,443\nregex\t^dl[0-9]+\\.example\\.org$\t\n");
  EXPECT_EQ(rules, (std::vector<LaneRule>{{LaneMatch::exact, "dl.example.com", {443}},
                                          {LaneMatch::suffix, "cdn.example.net", {80, 443}},
                                          {LaneMatch::regex, "^dl[0-9]+\\.example\\.org$", {}}}));
  const LaneSetEntries entries = laneSetEntries(rules);
  EXPECT_EQ(entries.domainsByPorts.at("443"), std::vector<std::string>{"full:dl.example.com"});
  EXPECT_EQ(entries.domainsByPorts.at("80,443"), std::vector<std::string>{"domain:cdn.example.net"});
  EXPECT_EQ(entries.domainsByPorts.at(""), std::vector<std::string>{"regexp:^dl[0-9]+\\.example\\.org$"});
  // The header alone is a valid rule set without rules.
  EXPECT_TRUE(readLrb1("lrb1\n").empty());

  std::string tooMany = "lrb1\n";
  // Counts from 0 to 5120 inclusive, which makes 5121 rules, one above the cap for a kind. The
  // rows are otherwise valid, so the cap is what refuses them.
  for (int i = 0; i <= 5120; ++i) tooMany += "exact\th" + std::to_string(i) + ".example\t\n";
  // The carriage return row fails as a port, because "\r" stays attached to "443". The oversized
  // text exceeds the cap by six bytes, the header and the final line end, and is refused before
  // its rows are looked at.
  const std::vector<std::pair<const char*, std::string>> refused{
      {"no header", "exact\ta.example\t443\n"},
      {"another header", "lrb2\n"},
      {"last line not ended", "lrb1\nexact\ta.example\t443"},
      {"blank line", "lrb1\n\n"},
      {"two fields", "lrb1\nexact\ta.example\n"},
      {"four fields", "lrb1\nexact\ta.example\t443\tx\n"},
      {"unknown kind", "lrb1\nprefix\ta.example\t443\n"},
      {"carriage return", "lrb1\nexact\ta.example\t443\r\n"},
      {"upper case host", "lrb1\nexact\tA.example\t443\n"},
      {"empty label", "lrb1\nsuffix\ta..example\t443\n"},
      {"port zero", "lrb1\nexact\ta.example\t0\n"},
      {"port too large", "lrb1\nexact\ta.example\t65536\n"},
      {"ports descending", "lrb1\nexact\ta.example\t443,80\n"},
      {"ports repeated", "lrb1\nexact\ta.example\t80,80\n"},
      {"empty port", "lrb1\nexact\ta.example\t80,\n"},
      {"pattern outside the subset", "lrb1\nregex\t^a.b$\t443\n"},
      {"a 5121st exact rule", tooMany},
      {"larger than the cap", "lrb1\n" + std::string(kLaneRuleSetMaxBytes, 'a') + "\n"},
  };
  for (const auto& [name, text] : refused) EXPECT_THROW(readLrb1(text), LaneSetFormatError) << name;
}

TEST(LaneSetsTest, InlineRulesAreCheckedAsTheFileIs) {
  // The ports are given as 443, 80 and must come back ascending, which readLrb1 would refuse
  // instead of sorting.
  EXPECT_EQ(laneRulesFromJson(json::parse(R"([{"domain":"a.example","match_kind":"suffix","ports":[443,80]}])")),
            (std::vector<LaneRule>{{LaneMatch::suffix, "a.example", {80, 443}}}));
  EXPECT_TRUE(laneRulesFromJson(json::array()).empty());
  // Each text is valid JSON, since json::parse would otherwise throw its own exception type and
  // fail the expectation. The last one shows that inline regex rules go through the pattern check
  // too.
  for (const char* text : {R"({})", R"([1])", R"([{"domain":"a.example"}])", R"([{"domain":"a.example","match_kind":"x"}])",
                           R"([{"domain":"a.example","match_kind":"exact","ports":[0]}])",
                           R"([{"domain":"a.example","match_kind":"exact","ports":"443"}])",
                           R"([{"domain":"^(a$","match_kind":"regex"}])"}) {
    EXPECT_THROW(laneRulesFromJson(json::parse(text)), LaneSetFormatError) << text;
  }
}

TEST(LaneSetsTest, PatternSubsetTable) {
  // The flag says whether the pattern must be accepted. "^ab\\\\$" holds two backslashes, so its
  // "$" is a real anchor, yet it is refused because a backslash may only escape a dot. The long
  // patterns sit on either side of the limit: 125 + 1 + 2 anchors = 128 bytes.
  const std::vector<std::pair<std::string, bool>> cases{
      {"^ab\\.cd$", true},
      {"^ab.cd$", false},
      {"ab\\.cd$", false},
      {"^ab\\.cd", false},
      {"^ab\\$", false},
      {"^ab\\\\$", false},
      {"^ab|cd$", false},
      {"^(?:ab|cd)$", true},
      {"^(ab|cd)$", false},
      {"^(?=ab)$", false},
      {"^(?:(?:(?:a)))$", false},
      {"^(?:(?:a))$", true},
      {"^[a-z0-9-]+$", true},
      {"^[-a]$", false},
      {"^[]$", false},
      {"^[z-a]$", false},
      {"^[a-9]$", false},
      {"^[A-Z]$", false},
      {"^a{2}$", false},
      {"^a+?$", false},
      {"^a**$", false},
      {"^" + std::string(125, 'a') + "b$", true},   // 128 bytes
      {"^" + std::string(126, 'a') + "b$", false},  // 129 bytes
      {"^$", false},
      {"^(?:a|)$", false},
      {"^[a$", false},
      {"^a_b$", false},
  };
  for (const auto& [pattern, accepted] : cases) EXPECT_EQ(isLanePattern(pattern), accepted) << pattern;
}

}  // namespace
}  // namespace zuv
