/*
 * Feeds single lines to parseRuleText and whole lists to parseTier, then compares entries,
 * counters and report texts with exact expected values. The table test gives each row a fresh
 * RuleParseCounters, so a row's result depends on that line alone. The summary test keeps one
 * counter object through the whole run, so its expectations follow from the order of the calls.
 * The report test fills its groups by hand and therefore does not depend on the parser.
 */
#include "client/routing/rule_text_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kq {
namespace {

using namespace RoutingRulesParse;

// What one line counts: a = accepted, c = converted (and accepted), m = comment, d = directive,
// r = rejected.
struct LineRow {
  // An owning string, not a literal pointer, because the length rows at the end of the table are
  // built at run time.
  std::string line;
  std::optional<std::string> value;  // none: no entry
  // Compared letter by letter in the test; a letter outside the five would make it expect every
  // counter to stay at 0.
  char counted;
  RoutingEntryKind kind = RoutingEntryKind::domain;
};

const RoutingEntryKind kIp = RoutingEntryKind::ip;

// Neighbouring rows mark the edges of a rule. The last two fix the longest bare domain: 249 + 4 =
// 253 characters pass, 250 + 4 = 254 are rejected. In the DOMAIN-REGEX rows a comma may belong to
// the pattern: "^a,b$" stays whole, while ",DIRECT,no-resolve" and " , Reject " are cut off the
// end. A trailing ",PROXY" stays in a "domain:" value but makes a "geosite:" value fail.
const LineRow kLines[] = {
    {"\xEF\xBB\xBF" "site.lan\r", "domain:site.lan", 'a'},
    {"   # note", std::nullopt, 'm'},
    {"; note", std::nullopt, 'm'},
    {"// note", std::nullopt, 'm'},
    {"", std::nullopt, 'm'},
    {" \xE3\x80\x80\t", std::nullopt, 'm'},
    {"keyword:a#b", "keyword:a#b", 'a'},
    {"DOMAIN:Site.lan", "domain:Site.lan", 'a'},
    {"Full: a.lan ", "full:a.lan", 'a'},
    {"regexp:^a,b$", "regexp:^a,b$", 'a'},
    // The core would refuse to start on a pattern its engine cannot compile.
    {"regexp:^(?=ads)\\w+\\.lan$", std::nullopt, 'r'},
    {"DOMAIN:a.lan,PROXY", "domain:a.lan,PROXY", 'a'},
    {"domain:  ", std::nullopt, 'r'},
    {"geosite:cn,PROXY", std::nullopt, 'r'},
    {"geosite:geolocation-!cn", "geosite:geolocation-!cn", 'a'},
    {"geoip:", std::nullopt, 'r'},
    {"geosite:a b", std::nullopt, 'r'},
    {"GEOIP:cn", "geoip:cn", 'a', kIp},
    {"geosite:cn@", std::nullopt, 'r'},
    {"geosite:a@b@c", std::nullopt, 'r'},
    {"DOMAIN-SUFFIX,Site.LAN,PROXY,no-resolve", "domain:Site.LAN", 'c'},
    {"domain-suffix,site.lan", "domain:site.lan", 'c'},
    {"DOMAIN-SUFFIX ,site.lan", std::nullopt, 'r'},
    {"DOMAIN,a.lan", "full:a.lan", 'c'},
    {"DOMAIN-KEYWORD, goo ,DIRECT", "keyword:goo", 'c'},
    {"DOMAIN-REGEX,^(a|b),c\\.lan$,DIRECT,no-resolve", "regexp:^(a|b),c\\.lan$", 'c'},
    {"DOMAIN-REGEX,^a,b$", "regexp:^a,b$", 'c'},
    {"DOMAIN-REGEX,^a$ , Reject ", "regexp:^a$", 'c'},
    {"DOMAIN-REGEX,^(a)\\1\\.lan$,DIRECT", std::nullopt, 'r'},
    {"MATCH,PROXY", std::nullopt, 'd'},
    {"RULE-SET,name,DIRECT", std::nullopt, 'd'},
    {"process-name,x.exe,DIRECT", std::nullopt, 'd'},
    {"DOMAIN,", std::nullopt, 'r'},
    {"IP-CIDR,10.0.0.0/33", std::nullopt, 'r'},
    {"IP-CIDR,256.1.1.1/8", std::nullopt, 'r'},
    {"IP-CIDR6,1.2.3.0/24", "1.2.3.0/24", 'c', kIp},
    {"IP-CIDR6,2001:db8::/32,PROXY,no-resolve", "2001:db8::/32", 'c', kIp},
    {"IP-CIDR6,2001:db8:::1/64", std::nullopt, 'r'},
    {"GEOSITE,category-games@cn", "geosite:category-games@cn", 'c'},
    {"GEOIP,c n", std::nullopt, 'r'},
    {"1.2.3.4", "1.2.3.4", 'a', kIp},
    {"010.1.1.1/8", "010.1.1.1/8", 'a', kIp},
    {"1.2.3", std::nullopt, 'r'},
    {"1.2.3.4.5", std::nullopt, 'r'},
    {"2001:db8::/129", std::nullopt, 'r'},
    {"2001:db8::/128", "2001:db8::/128", 'a', kIp},
    {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 'a', kIp},
    {"10.0.0.0/8/9", std::nullopt, 'r'},
    {"10.0.0.0/+8", std::nullopt, 'r'},
    {"fe80::1%eth0", std::nullopt, 'r'},
    {"::::", std::nullopt, 'r'},
    {"site.lan", "domain:site.lan", 'a'},
    {"*.site.lan", "domain:*.site.lan", 'a'},
    {"b\xC3\xBC" "cher.lan", "domain:b\xC3\xBC" "cher.lan", 'a'},
    {"ab", std::nullopt, 'r'},
    {".site.lan", std::nullopt, 'r'},
    {"site.lan.", std::nullopt, 'r'},
    {"site", std::nullopt, 'r'},
    {"a.lan/x", std::nullopt, 'r'},
    {std::string(250, 'a') + ".lan", std::nullopt, 'r'},
    {std::string(249, 'a') + ".lan", "domain:" + std::string(249, 'a') + ".lan", 'a'},
};

// Checks all five counters for each row, not just the expected one, so a line that is counted
// twice or under a second heading also fails.
TEST(RuleTextParser, Lines) {
  for (const auto& row : kLines) {
    SCOPED_TRACE(row.line);
    RuleParseCounters c("t");
    const auto entry = parseRuleText(row.line, c);
    if (!row.value) {
      EXPECT_FALSE(entry.has_value());
    } else {
      // ASSERT rather than EXPECT, since the next lines dereference the entry. A failure here
      // leaves the test function, so later rows do not run.
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->value, *row.value);
      EXPECT_EQ(entry->kind, row.kind);
    }
    // The conditional operator binds more loosely than ||, so this reads as (a or c) ? 1 : 0. A
    // converted line raises both accepted and converted.
    EXPECT_EQ(c.accepted, row.counted == 'a' || row.counted == 'c' ? 1 : 0);
    EXPECT_EQ(c.converted, row.counted == 'c' ? 1 : 0);
    EXPECT_EQ(c.skippedComment, row.counted == 'm' ? 1 : 0);
    EXPECT_EQ(c.skippedDirective, row.counted == 'd' ? 1 : 0);
    EXPECT_EQ(c.rejected, row.counted == 'r' ? 1 : 0);
  }
}

// The counters accumulate from call to call, so moving or adding a parse call changes each summary
// after it.
TEST(RuleTextParser, SamplesAndSummary) {
  RuleParseCounters c("block(combined)");
  EXPECT_EQ(c.summary(), "");
  parseRuleText("a.lan", c);
  EXPECT_EQ(c.summary(), "");  // accepted lines only: silent
  parseRuleText("DOMAIN,b.lan", c);
  parseRuleText("#", c);
  parseRuleText("MATCH,DIRECT", c);
  EXPECT_EQ(c.summary(),
            "[RoutingRulesParse] block(combined): accepted=2 clash\xE2\x86\x92v2ray=1 skip(comment)=1 skip(directive)=1");
  // One character over what fits: a cut sample is 117 + 3 = 120 characters long. The spaces added
  // around the line in the call below do not show up in the sample, which begins with "x".
  const std::string longLine = "x" + std::string(120, 'y');  // 121 characters
  parseRuleText("  " + longLine + "  ", c);
  // Five more rejections make six in total, one above kMaxSamples. The samples hold the long line
  // and tags 0 to 3, while tag 4 is only counted.
  for (int i = 0; i < 5; ++i) parseRuleText("GEOSITE:bad tag " + std::to_string(i), c);
  EXPECT_EQ(c.rejected, 6);
  ASSERT_EQ(c.samples.size(), 5u);
  EXPECT_EQ(c.samples[0], longLine.substr(0, 117) + "...");
  EXPECT_EQ(c.samples[1], "geosite:bad tag 0");  // the prefix as lowered
  EXPECT_THAT(c.summary(), ::testing::StartsWith(
            "[RoutingRulesParse] block(combined): accepted=2 clash\xE2\x86\x92v2ray=1 skip(comment)=1 skip(directive)=1 "
            "rejected=6; samples=\"xyyyy"));
}

// Wildcards are converted before repeats are removed: "*.site.lan" and "domain:*.site.lan" end as
// the same regexp and leave one entry. "domain:" also matches deeper subdomains through the
// optional leading group, whereas "full:" allows exactly one label for the star. The plus in "a+b"
// is escaped, and "keyword:" and "regexp:" values keep their stars as they are.
TEST(RuleTextParser, TierConvertsWildcardsAndRemovesRepeats) {
  const std::vector<std::string> domains = {"full:a.site.lan", "*.site.lan", "domain:*.site.lan", "full:*.site.lan",
                                            "keyword:*", "regexp:.*", "full:a.site.lan", "domain:a+b.*.lan", "bad line"};
  // The entry's kind picks the output list, not the input list it came from: "GEOSITE,cn" stands
  // among the addresses here and ends last in group.domains.
  const std::vector<std::string> ips = {"10.0.0.0/8", "geoip:cn", "10.0.0.0/8", "GEOSITE,cn"};
  const auto group = parseTier({&domains, &ips}, "t");
  EXPECT_EQ(group.domains, (std::vector<std::string>{
                               "full:a.site.lan",
                               "regexp:^(?:[^.]+\\.)*[^.]+\\.site\\.lan$",
                               "regexp:^[^.]+\\.site\\.lan$",
                               "keyword:*",
                               "regexp:.*",
                               "regexp:^(?:[^.]+\\.)*a\\+b\\.[^.]+\\.lan$",
                               "geosite:cn",
                           }));
  EXPECT_EQ(group.ips, (std::vector<std::string>{"10.0.0.0/8", "geoip:cn"}));
}

TEST(RuleTextParser, Reports) {
  RoutingRuleGroup block, direct, proxy;
  // The direct group holds the same ten domains in reverse, so the samples d0, d1, d2 show that
  // the order is taken from the block group and that three are quoted.
  for (int i = 0; i < 10; ++i) {
    block.domains.push_back("domain:d" + std::to_string(i) + ".lan");
    direct.domains.push_back("domain:d" + std::to_string(9 - i) + ".lan");
  }
  proxy.ips = {"geoip:cn"};
  // The two spellings differ only in case. The shadow report below names "geosite:cn" alone, so
  // the comparison is case-sensitive.
  proxy.domains = {"geosite:cn", "geosite:CN", "domain:x.lan"};
  direct.ips = {"geoip:cn"};
  // Block and proxy share nothing, and that pair yields no line at all rather than one with 0
  // entries.
  EXPECT_EQ(tierOverlapLines(block, direct, proxy, "block", "block"),
            (std::vector<std::string>{
                "[RoutingRulesParse] block \xE2\x88\xA9 direct = 10 entries (block wins by tier order). Samples: "
                "\"domain:d0.lan\", \"domain:d1.lan\", \"domain:d2.lan\"",
                "[RoutingRulesParse] direct \xE2\x88\xA9 proxy = 1 entries (direct wins by tier order). Samples: \"geoip:cn\"",
            }));
  // The block group holds only "domain:" entries that no local rule covers, so just the proxy line
  // appears, with its domain sample ahead of its IP sample.
  EXPECT_EQ(localCnDirectShadowLines(block, proxy),
            (std::vector<std::string>{"[RoutingRulesParse] Tier 2B (Local CN-direct) shadows 2 airport proxy entries "
                                      "\xE2\x80\x94 these will always go direct, never proxy: \"geosite:cn\", \"geoip:cn\""}));
  RoutingRuleGroup capitals;
  capitals.domains = {"geosite:CN"};
  EXPECT_TRUE(localCnDirectShadowLines(capitals, capitals).empty());
  // Passing one group as both block and direct makes all of it overlap: 3 domains + 1 IP entry =
  // 4. The winner's name comes from the argument.
  EXPECT_THAT(tierOverlapLines(proxy, proxy, block, "direct", "proxy")[0],
              ::testing::StartsWith("[RoutingRulesParse] block \xE2\x88\xA9 direct = 4 entries (direct wins by tier order"));
}

}  // namespace
}  // namespace kq
