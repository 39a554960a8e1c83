/*
 * Checks the routing section that ProxyConfig::buildRouting produces, then the regex budget,
 * capability parsing and built-in lists behind it. Fixture tests build a section from small
 * hand-made inputs and pass it through outline, so one comparison covers the rules' order, targets
 * and fallbacks; where exact JSON matters they compare dump() instead. The fixture also owns the
 * lane log that building writes to, so a test that builds several times sees the entries add up.
 * The remaining tests call the helpers directly and need no fixture.
 */
#include <gtest/gtest.h>

#include "client/routing/builtin_routing_data.h"
#include "client/routing/proxy_config.h"
#include "client/routing/test_environment.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// One line per rule: its match key, the first entry (or the network), its ports, target and fallback.
std::vector<std::string> outline(const Json& section) {
  std::vector<std::string> out;
  for (const auto& r : section["rl"]) {
    std::string line;
    // A trailing "+" means the rule holds more entries than the one shown, so ["geosite:cn", ...]
    // becomes "do geosite:cn+". Tests that care about the rest read the JSON itself. The match
    // keys assign to line rather than append, so the last one present would win.
    if (r.contains("do")) line = "do " + r["do"][0].get<std::string>() + (r["do"].size() > 1 ? "+" : "");
    if (r.contains("ip")) line = "ip " + r["ip"][0].get<std::string>() + (r["ip"].size() > 1 ? "+" : "");
    if (r.contains("network")) line = "net " + r["network"].get<std::string>();
    if (r.contains("p")) line += " p=" + r["p"].get<std::string>();
    if (r.contains("n")) line += " n=" + r["n"].get<std::string>();
    line += " >" + r["ot"].get<std::string>();
    if (r.contains("fallbackTag")) line += " fb=" + r["fallbackTag"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

ServerNode sectionNode(const std::string& protocol = "vmess") {
  return ServerNode("s.lan", "n", 443, protocol, Json::object(), "id");
}

// The initializer takes ipIfNonMatch first, the reverse of the parameter order here:
// capability(true, false) means regex on and ipIfNonMatch off.
RoutingCapability capability(bool regex = true, bool ipIfNonMatch = true) { return {ipIfNonMatch, regex, false, false, false}; }

// lanes and env are declared before config because members are constructed in declaration order
// and config is built from both. GoogleTest makes a new fixture for each test, so the log starts
// empty every time.
struct RoutingFixture : ::testing::Test {
  LaneReasonLog lanes;
  test::FixedProxyConfigEnvironment env;
  ProxyConfig config{lanes, env};

  Json build(RouteMode mode, const RoutingCapability& cap = capability(), const RoutingRuleLists* airport = nullptr,
             const std::vector<RuleSubscriptionSnapshotItem>* groups = nullptr, const LaneSplitPlan* plan = nullptr,
             bool blockUdp = false) {
    // The second argument is derived from mode, so the two cannot disagree in these tests. A null
    // pointer stands for an input that is absent.
    return config.buildRouting(blockUdp, mode == RouteMode::rule, plan, mode, cap, airport, groups);
  }
};

// The entries come in mixed notations on purpose: a network among the domains must end up in an ip
// rule, and "DOMAIN-SUFFIX,ads.lan" and "GEOIP,us" must come out as "domain:ads.lan" and
// "geoip:us".
RoutingRuleLists airportLists() {
  RoutingRuleLists l;
  l.directDomains = {"direct.lan", "1.1.1.0/24"};
  l.directIps = {"2.2.2.2"};
  l.blockDomains = {"DOMAIN-SUFFIX,ads.lan"};
  l.proxyDomains = {"proxy.lan"};
  l.proxyIps = {"GEOIP,us"};
  return l;
}

// proxyIps stays empty, so this subscription yields five rules in rule mode, not six.
std::vector<RuleSubscriptionSnapshotItem> oneSubscription() {
  RuleSubscriptionSnapshotItem item;
  item.id = "s1";
  item.rules.directDomains = {"u-direct.lan"};
  item.rules.proxyDomains = {"u-proxy.lan"};
  item.rules.blockDomains = {"u-block.lan"};
  item.rules.directIps = {"10.1.0.0/16"};
  item.rules.blockIps = {"10.2.0.0/16"};
  return {item};
}

TEST_F(RoutingFixture, GlobalModeWithNothingIsPrivateAndFinal) {
  const Json section = build(RouteMode::global);
  // The whole text is compared, which also fixes the key order: ordered_json writes keys in the
  // order they were inserted.
  EXPECT_EQ(section.dump(),
            R"({"ds":"in","rl":[{"tp":"f","ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8",)"
            R"("169.254.0.0/16","100.64.0.0/10","::1/128","fc00::/7","fe80::/10"],"ot":"d0"},)"
            R"({"tp":"f","network":"tcp,udp","ot":"p0"}]})");
}

// The tiers run from subscription rules through airport blocks, private networks, the cn rules,
// airport direct and airport proxy to ads and the final rule. With ipIfNonMatch off the section
// closes with a network catch-all.
TEST_F(RoutingFixture, RuleModeTierOrder) {
  const auto airport = airportLists();
  const auto groups = oneSubscription();
  EXPECT_EQ(outline(build(RouteMode::rule, capability(true, false), &airport, &groups)),
            (std::vector<std::string>{
                "do domain:u-direct.lan >d0", "do domain:u-proxy.lan >p0", "do domain:u-block.lan >x0",
                "ip 10.1.0.0/16 >d0", "ip 10.2.0.0/16 >x0", "do domain:ads.lan >x0", "ip 10.0.0.0/8+ >d0",
                "ip geoip:cn >d0", "do geosite:cn+ >d0", "do domain:direct.lan >d0", "ip 1.1.1.0/24+ >d0",
                "do domain:proxy.lan >p0", "ip geoip:us >p0", "do geosite:category-ads-all >x0", "net tcp,udp >p0"}));
  const Json section = build(RouteMode::rule, capability(true, false), &airport, &groups);
  // Index 8 is the "geosite:cn+" rule of the outline above. That line shows only its first entry,
  // so the full list is compared here.
  EXPECT_EQ(section["rl"][8]["do"].get<std::vector<std::string>>(), cnDirectRoutingDomains());
  EXPECT_EQ(section["ds"], "in");
}

// A pack whose six lists are empty (all its groups switched off, say) adds no airport rules at all.
TEST_F(RoutingFixture, AnAirportPackWithoutRulesAddsNothing) {
  RoutingRuleLists empty;
  // The pack has an identity but no rules, which makes it different from a null pointer on input;
  // the output must still be byte for byte the same.
  empty.version = "v1";
  empty.airportId = "ap";
  const auto groups = oneSubscription();
  for (const RouteMode mode : {RouteMode::rule, RouteMode::global}) {
    EXPECT_EQ(build(mode, capability(), &empty, &groups).dump(), build(mode, capability(), nullptr, &groups).dump());
  }
}

// The direct and proxy lists of both sources vanish in global mode and only their blocks stay.
// Blocking UDP puts a udp rule first and narrows the final rule from "tcp,udp" to "tcp".
TEST_F(RoutingFixture, GlobalModeKeepsOnlyBlockOfSubscriptionsAndSwitchesStrategy) {
  const auto airport = airportLists();
  const auto groups = oneSubscription();
  const Json section = build(RouteMode::global, capability(), &airport, &groups, nullptr, true);
  EXPECT_EQ(outline(section), (std::vector<std::string>{"net udp >x0", "do domain:u-block.lan >x0", "ip 10.2.0.0/16 >x0",
                                                        "do domain:ads.lan >x0", "ip 10.0.0.0/8+ >d0", "net tcp >p0"}));
  // The empty global section has "in" with the same capability, so the value depends on the other
  // inputs and not on the mode alone.
  EXPECT_EQ(section["ds"], "as");
}

// With ipIfNonMatch on, rule mode without a plan ends at the ads rule and has no catch-all. A plan
// adds one, because traffic to p0 then needs its p2 fallback; rule mode writes it as an ip rule,
// global mode as a network rule.
TEST_F(RoutingFixture, FinalRuleByCapabilityAndPlan) {
  const LaneSplitPlan plan(sectionNode(), {}, true);
  EXPECT_EQ(outline(build(RouteMode::rule)).back(), "do geosite:category-ads-all >x0");
  EXPECT_EQ(outline(build(RouteMode::rule, capability(), nullptr, nullptr, &plan)).back(), "ip 0.0.0.0/0+ >p0 fb=p2");
  EXPECT_EQ(outline(build(RouteMode::global, capability(), nullptr, nullptr, &plan)).back(), "net tcp,udp >p0 fb=p2");
}

TEST_F(RoutingFixture, LaneRulesInline) {
  // a.lan and b.lan list the same ports in a different order and must share one rule with
  // "80,443". The regex has its own ports and gets its own rule. d.lan, on 8080 only, and e.lan,
  // without ports, must produce none.
  LaneSplitPlan plan(sectionNode("hysteria2"),
                     {{"a.lan", EntryDownloadMatchKind::exact, {443, 80}},
                      {"b.lan", EntryDownloadMatchKind::suffix, {80, 443}},
                      {"^c\\.lan$", EntryDownloadMatchKind::regex, {443}},
                      {"d.lan", EntryDownloadMatchKind::exact, {8080}},
                      {"e.lan", EntryDownloadMatchKind::exact, {}}},
                     true);
  plan = LaneSplitPlan::withLaneIpSet(plan, "hysteria2");
  const auto airport = airportLists();
  // The probe hosts stay on p0 ahead of the download rules, and the narrower port 53 rule precedes
  // the general rule for the same IP set.
  EXPECT_EQ(outline(build(RouteMode::global, capability(), &airport, nullptr, &plan)),
            (std::vector<std::string>{"do domain:ads.lan >x0", "ip 10.0.0.0/8+ >d0",
                                      "do full:connectivitycheck.gstatic.com+ p=80,443 n=tcp >p0 fb=p2",
                                      "do regexp:^c\\.lan$ p=443 n=tcp >p2 fb=proxy",
                                      "do full:a.lan+ p=80,443 n=tcp >p2 fb=proxy", "ip ext:lane-ip p=53 >p0 fb=p2",
                                      "ip ext:lane-ip >p2 fb=proxy", "net tcp,udp >p0 fb=p2"}));
  const Json section = build(RouteMode::global, capability(), nullptr, nullptr, &plan);
  // Without the airport block every index moves down by one, so the shared rule is at 3 instead of
  // 4.
  EXPECT_EQ(section["rl"][3]["do"].dump(), R"(["full:a.lan","domain:b.lan"])");

  // Without regex support the regex rule is left out and the reason recorded; the lane IP rule
  // keeps "n" when the recorded protocol does not carry UDP.
  plan = LaneSplitPlan::withLaneIpSet(plan, "vmess");
  EXPECT_EQ(outline(build(RouteMode::global, capability(false), nullptr, nullptr, &plan))[2], "do full:a.lan+ p=80,443 n=tcp >p2 fb=proxy");
  // A single entry also shows that the earlier builds in this test, which had regex support,
  // logged nothing.
  ASSERT_EQ(lanes.entries().size(), 1u);
  EXPECT_EQ(lanes.entries()[0].code, "lane_regex_dropped_no_capability");
  EXPECT_EQ(lanes.entries()[0].details.dump(), R"({"download_regex":1})");
  EXPECT_EQ(outline(build(RouteMode::global, capability(), nullptr, nullptr, &plan))[5], "ip ext:lane-ip n=tcp >p2 fb=proxy");
}

// Once the rule set is installed, one "ext:lane-dl" rule replaces the inline download rules, and
// the port 443 of the entry no longer appears in the section.
TEST_F(RoutingFixture, LaneRuleSetInstalled) {
  const LaneSplitPlan plan = LaneSplitPlan::withLaneRuleSet(
      LaneSplitPlan(sectionNode(), {{"a.lan", EntryDownloadMatchKind::exact, {443}}}, true));
  EXPECT_EQ(outline(build(RouteMode::rule, capability(true, false), nullptr, nullptr, &plan)),
            (std::vector<std::string>{"ip 10.0.0.0/8+ >d0", "ip geoip:cn >d0", "do geosite:cn+ >d0",
                                      "do full:connectivitycheck.gstatic.com+ p=80,443 n=tcp >p0 fb=p2",
                                      "do ext:lane-dl n=tcp >p2 fb=proxy", "do geosite:category-ads-all >x0",
                                      "net tcp,udp >p0 fb=p2"}));
}

// The index makes each pattern distinct, so none is taken for a duplicate and n entries really use
// n places.
std::vector<std::string> regexps(int n, const std::string& prefix = "r") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("regexp:^" + prefix + std::to_string(i) + "$");
  return out;
}

// Flattens the error into "code count gate source" for a single comparison. An empty gate and
// source leave two trailing spaces, which the expected text must keep. Other exception types pass
// through and fail the test.
template <typename Fn>
std::string regexFailure(Fn fn) {
  try {
    fn();
  } catch (const RoutingRegexError& e) {
    return e.code() + " " + std::to_string(e.ruleCount()) + " " + e.gate() + " " + e.source();
  }
  return "no error";
}

// One matcher takes 128 patterns, so 129 is the smallest overrun. In the airport's block list,
// without a plan, it makes the build throw; in a subscription's block list, with a plan, the build
// succeeds with the list trimmed and the loss logged.
TEST_F(RoutingFixture, RegexBudgetOutcomes) {
  RoutingRuleLists airport;
  airport.blockDomains = regexps(129);
  EXPECT_EQ(regexFailure([&] { build(RouteMode::rule, capability(), &airport); }),
            "routing_regex_budget_exceeded 129 matcherFull server_block");

  std::vector<RuleSubscriptionSnapshotItem> groups(1);
  groups[0].id = "s1";
  groups[0].rules.blockDomains = regexps(129);
  const LaneSplitPlan plan(sectionNode(), {}, true);
  const Json section = build(RouteMode::rule, capability(), nullptr, &groups, &plan);
  EXPECT_EQ(section["rl"][0]["do"].size(), 128u);
  ASSERT_EQ(lanes.entries().size(), 1u);
  EXPECT_EQ(lanes.entries()[0].code, "lane_tier0_regex_trimmed");
  // 129 entries against room for 128 leave one dropped; the plan has no download regexes of its
  // own, hence the 0.
  EXPECT_EQ(lanes.entries()[0].details.dump(), R"({"download_regex":0,"tier0_kept":128,"tier0_dropped":1})");

  // Without regex support the build fails whatever the budget, and the count of 2 adds one entry
  // from each source.
  groups[0].rules.blockDomains = {"regexp:^a$"};
  airport.blockDomains = {"*.site.lan"};  // a wildcard becomes a regexp entry too
  EXPECT_EQ(regexFailure([&] { build(RouteMode::global, capability(false), &airport, &groups); }),
            "routing_regex_unsupported 2  ");
}

// A budget spans a whole section while a matcher covers one rule, so repeating a pattern is
// refused within a matcher but allowed in another. The prefix is matched without regard to case,
// which makes "REGEXP:^x$" and "regexp:^x$" the same pattern.
TEST(RegexBudgetTest, Admission) {
  RegexBudget budget;
  RegexMatcher a, b;
  EXPECT_EQ(RegexBudget::admit(budget, a, "domain:x.lan"), RegexAdmission::notRegex);
  EXPECT_EQ(RegexBudget::admit(budget, a, "regexp:"), RegexAdmission::emptyPattern);
  EXPECT_EQ(RegexBudget::admit(budget, a, "regexp:" + std::string(4097, 'a')), RegexAdmission::patternTooLong);
  EXPECT_EQ(RegexBudget::admit(budget, a, "REGEXP:^x$"), RegexAdmission::admitted);
  EXPECT_EQ(RegexBudget::admit(budget, a, "regexp:^x$"), RegexAdmission::duplicateInMatcher);
  EXPECT_EQ(RegexBudget::admit(budget, b, "regexp:^x$"), RegexAdmission::admitted);
  // Of the three attempts with ^x$ two were admitted, so there is one distinct pattern with two
  // references; the refused duplicate costs nothing.
  EXPECT_EQ(budget.uniquePatterns.size(), 1u);
  EXPECT_EQ(budget.references, 2);
  EXPECT_EQ(countRegexpEntries(Json::parse(R"([{"do":["REGEXP:^x$","regexp:^y$"]},{"ip":["regexp:z"]}])")), 1);

  // The distinct-pattern and source-byte limits hold across matchers.
  RegexBudget shared;
  for (int i = 0; i < 128; ++i) {
    // A new matcher for every pattern keeps the per-matcher limit out of play, so the refusal
    // below can only come from the shared budget.
    RegexMatcher m;
    ASSERT_EQ(RegexBudget::admit(shared, m, "regexp:^u" + std::to_string(i) + "$"), RegexAdmission::admitted);
  }
  RegexMatcher m;
  EXPECT_EQ(RegexBudget::admit(shared, m, "regexp:^new$"), RegexAdmission::uniqueExhausted);
  RegexBudget bytes;
  // 16 patterns of 4096 bytes fill 65536 bytes exactly, and the next single byte is refused. Each
  // uses another letter, since a repeated pattern would not be a new one.
  for (int i = 0; i < 16; ++i) {
    RegexMatcher mm;
    ASSERT_EQ(RegexBudget::admit(bytes, mm, "regexp:" + std::string(4096, static_cast<char>('a' + i))), RegexAdmission::admitted);
  }
  EXPECT_EQ(RegexBudget::admit(bytes, m, "regexp:z"), RegexAdmission::sourceBytesExhausted);
  RegexBudget refs;
  RegexMatcher r0;
  // Reusing one pattern leaves the distinct count at 1, so 512 admissions exhaust the references
  // alone.
  for (int i = 0; i < 512; ++i) {
    RegexMatcher mm;
    ASSERT_EQ(RegexBudget::admit(refs, mm, "regexp:^same$"), RegexAdmission::admitted);
  }
  EXPECT_EQ(RegexBudget::admit(refs, r0, "regexp:^same$"), RegexAdmission::referencesExhausted);

  RegexTrimStats stats;
  std::vector<std::string> list = {"regexp:^a$", "domain:x", "regexp:^a$"};
  RegexBudget fresh;
  // False means nothing was dropped. The kept count covers regex entries only, and the repeated
  // one counts again, giving 2 out of 3 entries.
  EXPECT_FALSE(RegexBudget::trim(fresh, list, stats, RegexLayer::tier0Path));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(stats.kept[static_cast<int>(RegexLayer::tier0Path)], 2);
}

// A flag counts only as a JSON boolean, so the string "true" reads as false. Another schema
// version, or a document with nothing but ip_if_non_match_supported, turns off even the flags it
// does set, and null gives all false without throwing.
TEST(RoutingCapabilityTest, Parse) {
  const struct {
    const char* doc;
    bool ipIf, regex, tun, hot;
  } rows[] = {
      {R"({"routing":{"schema_version":1,"ip_if_non_match_supported":true,"regex_supported":false,"tun_rule_routing_supported":true,"hot_reload_supported":"true"}})",
       true, false, true, false},
      {R"({"routing":{"schema_version":2,"ip_if_non_match_supported":true,"regex_supported":true}})", false, false, false, false},
      {R"({"routing":{"schema_version":1,"ip_if_non_match_supported":true}})", false, false, false, false},
      {R"(null)", false, false, false, false},
  };
  for (const auto& r : rows) {
    const auto c = parseRoutingCapability(Json::parse(r.doc));
    EXPECT_EQ(c.ipIfNonMatchSupported, r.ipIf) << r.doc;
    EXPECT_EQ(c.regexSupported, r.regex) << r.doc;
    EXPECT_EQ(c.tunRuleRoutingSupported, r.tun) << r.doc;
    EXPECT_EQ(c.hotReloadSupported, r.hot) << r.doc;
  }
}

TEST(BuiltinRoutingData, FixedParts) {
  const auto& cn = builtinCnDomainList();
  // An assertion, because the slice and the loop below need at least four entries.
  ASSERT_EQ(cn.size(), 50u);
  EXPECT_EQ(std::vector<std::string>(cn.begin(), cn.begin() + 4),
            (std::vector<std::string>{"geosite:cn", "geosite:apple-cn", "geosite:google-cn", "geosite:tld-cn"}));
  for (std::size_t i = 4; i < cn.size(); ++i) EXPECT_EQ(cn[i].rfind("domain:", 0), 0u) << cn[i];
  // The routing list differs from the built-in one: at index 4 it still has a geosite entry where
  // the other already has a "domain:" one.
  EXPECT_EQ(cnDirectRoutingDomains()[4], "geosite:category-games@cn");
  const auto& probes = probeHostEntries();
  ASSERT_EQ(probes.size(), 11u);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].rfind(i < 9 ? "full:" : "domain:", 0), 0u) << probes[i];
}

}  // namespace
}  // namespace kq
