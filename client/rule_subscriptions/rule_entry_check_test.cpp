// The panel's view of a rule entry: line refusals, the per-form checks and panel forms, and the
// de-duplication key.
#include "client/rule_subscriptions/rule_entry_check.h"

#include <gtest/gtest.h>

#include <optional>

#include "client/routing/rule_text_parser.h"

namespace kq {
namespace {

// Folds both outcomes into one string for the table. The message is read without a test, so this
// relies on one of the two being set.
std::string outcome(const RuleEntryHostCheck& check) { return check.value ? "ok " + *check.value : *check.message; }

TEST(RuleEntryCheck, PanelFormsAndMessages) {
  const std::string label64(64, 'a');
  // 250 letters and ".com" make 254 bytes. The first label is too long as well, but the whole
  // length is checked first, so the row expects the 253-byte message.
  const std::string long254 = std::string(250, 'a') + ".com";
  struct Row {
    std::string value;
    std::string want;
  };
  // The rows cover the forms normalizeRuleEntryHost tells apart, with the exact message for each
  // refusal. The regexp row with "\x85" is split into two literals because a following 'b' would
  // be read as another hex digit of the escape.
  const Row rows[] = {
      {"domain:*.Mixed.CASE.host.", "ok domain:mixed.case.host"},
      {"full:+.a..b", "域名有空的分段（连续的点）"},
      {"domain:", "域名为空"},
      {"domain:" + label64 + ".com", "域名分段 \"" + label64 + "\" 超过 63 字节"},
      {"domain:" + long254, "域名超过 253 字节"},
      {"domain:a b.com", "域名不能包含 \" \""},
      {"domain:a/b", "域名不能包含 \"/\""},
      {"keyword:a b", "关键词不能包含 空格"},
      {"keyword:a,b", "关键词不能包含 \",\""},
      {"keyword:\"\"", "关键词为空"},
      {"geoip:CN", "ok ip:geoip:cn"},
      {"geoip::cn", "ok ip:geoip:cn"},
      {"geoip:", "geoip 标签为空"},
      {"geoip:cn@x", "geoip 标签只能是字母、数字、下划线和连字符（不支持 @ 属性）"},
      {"geosite:Google@CN", "ok geosite:google@cn"},
      {"geosite:a@b@c", "geosite 标签无效或超过 480 字节"},
      {"regexp:^Ab$", "ok regexp:^Ab$"},
      {"regexp:" + std::string(481, 'x'), "正则超过 480 个字符"},
      {"regexp:a\xC2\x85" "b", "正则含控制字符"},
      {"1.2.3.4", "ok ip:1.2.3.4/32"},
      {"2001:db8::1", "ok ip:2001:db8::1/128"},
      {"10.0.0.0/ 08", "ok ip:10.0.0.0/8"},
      {"10.0.0.0/abc", "ok ip:10.0.0.0/abc"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(normalizeRuleEntryHost(row.value)), row.want) << row.value;
}

TEST(RuleEntryCheck, LineRefusalsComeFirst) {
  struct Row {
    const char* raw;
    const char* want;
  };
  // These texts are passed as the raw host beside a valid normalised value, so a refusal can come
  // only from the line checks. The fourth row holds nothing but quotes, which become empty once
  // both kinds are stripped.
  const Row rows[] = {
      {"  ;example.com", "不能以 ; 开头（服务端会当成注释/节标题整行丢弃）"},
      {"a.com#frag", "不能包含 #（服务端会当成注释截断）"},
      {"[section]", "不能以 [ 开头（服务端会当成注释/节标题整行丢弃）"},
      {"\"''\"", "内容为空"},
      {"   ", "内容为空"},
      {"a\x01" "b", "含控制字符"},
  };
  for (const Row& row : rows) {
    const RuleEntryPanelCheck check = checkRuleEntryForPanel("domain:example.com", row.raw);
    EXPECT_EQ(check.message.value_or("none"), row.want) << row.raw;
    EXPECT_FALSE(check.panelForm.has_value());
  }
  // One byte over the limit of 512.
  EXPECT_EQ(checkRuleLineForPanel(std::string(513, 'a')).value_or("none"), "整条超过 512 字节");
  // The outer blanks of the normalised value are trimmed before its prefix is matched; otherwise "
  // domain:" would match no form and be treated as an address.
  EXPECT_EQ(checkRuleEntryForPanel(" domain:A.com ", "A.com").panelForm.value_or("none"), "domain:a.com");
}

TEST(RuleEntryCheck, KeysFoldCaseExceptForRegexps) {
  EXPECT_EQ(ruleEntryKey("Example.COM"), ruleEntryKey("example.com"));
  EXPECT_NE(ruleEntryKey("regexp:^Ab$"), ruleEntryKey("regexp:^ab$"));
  // Keys fold letters beyond ASCII, whereas asciiLower below leaves the 'Ä' alone.
  EXPECT_EQ(ruleEntryKey("keyword:ÄPFEL"), ruleEntryKey("keyword:äpfel"));
  // Blanks go first, then the double quotes, then the single ones, and the last trim removes the
  // blanks that stood inside them.
  EXPECT_EQ(stripRuleQuotes(" \"' a '\" "), "a");
  EXPECT_EQ(asciiLower("ÄB"), "Äb");
}

// The file parser keys each line by the value it already read: that key must be the one the
// stores derive from the raw host, for every form a file line takes.
TEST(RuleEntryCheck, TheKeyOfAParsedValueIsTheKeyOfItsLine) {
  // Plain hosts, prefixed forms and comma-separated directives are mixed so that both the regexp
  // and the non-ASCII branch of ruleEntryKeyOfParsed are reached.
  const char* const lines[] = {"Example.COM",
                               "  domain:Sub.Example.com  ",
                               "DOMAIN-SUFFIX,Ads.Example.net",
                               "DOMAIN,Full.Example.org,REJECT",
                               "DOMAIN-KEYWORD,TrAcK",
                               "FULL:Exact.Host",
                               "keyword:ÄPFEL",
                               "regexp:^Ab\\.cd$",
                               "DOMAIN-REGEX,^X+$",
                               "*.Wild.example.com",
                               "domain:*.Wild.example.com",
                               "10.0.0.0/8",
                               "IP-CIDR,192.168.0.0/16,no-resolve",
                               "IP-CIDR6,2001:DB8::/32",
                               "geosite:CN",
                               "GEOIP,CN",
                               "münchen.de",
                               "xn--mnchen-3ya.DE"};
  for (const char* line : lines) {
    RuleParseCounters counters("key-test");
    const std::optional<ParsedRuleEntry> parsed = RoutingRulesParse::parseRuleText(line, counters);
    ASSERT_TRUE(parsed.has_value()) << line;
    // The first comparison ties the key of a parsed value to the key of its line. The second
    // parses the value itself again, which holds only if the parser reads its own output back to
    // the same key.
    EXPECT_EQ(ruleEntryKeyOfParsed(parsed->value), ruleEntryKey(line)) << line;
    EXPECT_EQ(ruleEntryKeyOfParsed(parsed->value), ruleEntryKey(parsed->value)) << line;
  }
}

// The file parser's shortcut: where it holds, the value is its own key and its own panel form.
TEST(RuleEntryCheck, AValueThatIsItsOwnPanelFormNeedsNoChecksBuilt) {
  const std::string label63(63, 'a');
  const std::string label50(50, 'a');
  // Four labels of 50 with a dot after each make 204 bytes, and 49 more make 253, the longest host
  // allowed. An 'a' in front gives 254 bytes with a first label of 51, so only the total length
  // refuses that row.
  const std::string long253 = label50 + "." + label50 + "." + label50 + "." + label50 + "." + std::string(49, 'b');
  struct Row {
    std::string value;
    bool own;
  };
  const Row rows[] = {
      {"domain:ads.example-1_x.com", true},
      {"full:h1.example.co.uk", true},
      {"domain:" + label63 + ".com", true},
      {"domain:" + long253, true},
      {"domain:a" + long253, false},
      {"domain:a" + label63 + ".com", false},
      {"domain:Ads.example.com", false},
      {"domain:.example.com", false},
      {"domain:example.com.", false},
      {"domain:a..b", false},
      {"domain:*.example.com", false},
      {"domain:+.example.com", false},
      {"domain:", false},
      {"domain:münchen.de", false},
      {"domain:a#b", false},
      {"keyword:ads", false},
      {"regexp:^a$", false},
      {"1.2.3.4", false},
      {" domain:a.com", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isOwnPanelForm(row.value), row.own) << row.value;
    std::string scratch;
    // Checked for both kinds of row: the view must equal the built key whether it points into the
    // value or into scratch.
    EXPECT_EQ(ruleEntryKeyView(row.value, scratch), ruleEntryKey(row.value)) << row.value;
    // The checks below hold for the shortcut's own texts only: the full path must return them
    // unchanged, both as panel form and as key. If isOwnPanelForm accepted more than the full
    // checks do, this is where it would show.
    if (!row.own) continue;
    const RuleEntryPanelCheck check = checkRuleEntryForPanel(row.value, row.value);
    EXPECT_EQ(check.panelForm.value_or("refused"), row.value);
    EXPECT_EQ(ruleEntryKeyOfParsed(row.value), row.value);
  }
}

}  // namespace
}  // namespace kq
