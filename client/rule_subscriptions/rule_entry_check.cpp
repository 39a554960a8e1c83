/*
 * Decides whether the panel takes a rule entry and in which form, and builds the key by which two
 * spellings of one rule count as equal. checkRuleEntryForPanel runs the line checks on the raw
 * host first, then hands the parser's value to normalizeRuleEntryHost, which picks a check by
 * prefix and returns either a panel form or a message. Keys go through the routing parser instead,
 * except where isOwnPanelForm shows that a text is its own key. The functions share no changing
 * state, and the views they return point into the caller's text or scratch string.
 */
#include "client/rule_subscriptions/rule_entry_check.h"

#include <array>
#include <cstdint>

#include <QString>
#include <nlohmann/json.hpp>

#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/rule_text_parser.h"

namespace kq {
namespace {

// The limits count different units: bytes for most, code points for a regex, UTF-16 units for a
// geosite tag. A regex of 480 two-byte characters passes its own limit, yet checkRuleEntryForPanel
// refuses it earlier because the line exceeds 512 bytes.
constexpr std::size_t kMaxEntryBytes = 512;
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxKeywordBytes = 128;
constexpr std::size_t kMaxRegexCodePoints = 480;
constexpr std::size_t kMaxGeoipBytes = 64;
constexpr std::size_t kMaxGeositeUnits = 480;

// Code points up to 31 and 127 to 159; the C1 range is 0xC2 0x80-0x9F in UTF-8.
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 32, hence the cast.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 32 || b == 127) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // U+0085 is 0xC2 0x85 and is refused; U+00A0 is 0xC2 0xA0, just past the range, and passes.
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool isTagChar(char c, bool bang) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (bang && c == '!');
}

// Upper-case letters fail here, so callers fold the text first. Empty text fails too, which is
// what refuses "a@" and "@a" as geosite tags.
bool isTag(std::string_view text, bool bang) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTagChar(c, bang)) return false;
  return true;
}

// ^[a-z0-9_!\-]+(?:@[a-z0-9_!\-]+)?$
bool isGeositeTag(std::string_view tag) {
  const std::size_t at = tag.find('@');
  if (at == std::string_view::npos) return isTag(tag, true);
  // The split is at the first '@'. In "a@b@c" the right part is "b@c", and '@' is no tag
  // character, so a second one is refused.
  return isTag(tag.substr(0, at), true) && isTag(tag.substr(at + 1), true);
}

// Strips repeats as well: "*.*.a.com" without "*." is "a.com". The test for an empty prefix keeps
// the loop from running forever, since each text starts with an empty prefix.
std::string_view stripLeading(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view stripTrailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// stripRuleQuotes as a view into the text, for the checks that only read it.
std::string_view withoutRuleQuotes(std::string_view text) {
  std::string_view view = trimBlank(text);
  while (!view.empty() && view.front() == '"') view.remove_prefix(1);
  // Double quotes go before single ones, so "'a'" loses both pairs, while a double-quoted text
  // inside single quotes keeps its double quotes.
  view = stripTrailing(view, '"');
  while (!view.empty() && view.front() == '\'') view.remove_prefix(1);
  view = stripTrailing(view, '\'');
  return trimBlank(view);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// These two helpers keep the rule that exactly one of value and message is set.
RuleEntryHostCheck ok(std::string value) { return {std::move(value), std::nullopt}; }
RuleEntryHostCheck refused(std::string message) { return {std::nullopt, std::move(message)}; }

RuleEntryHostCheck checkGeosite(std::string_view body) {
  const std::string tag = asciiLower(trimBlank(body));
  if (utf16Length(tag) > kMaxGeositeUnits || !isGeositeTag(tag)) return refused("geosite 标签无效或超过 480 字节");
  return ok(tag);
}

RuleEntryHostCheck checkGeoip(std::string_view body) {
  // Leading colons are dropped, so "geoip::cn", whose body is ":cn", gives the same tag as
  // "geoip:cn".
  const std::string tag = asciiLower(stripLeading(trimBlank(body), ":"));
  if (tag.empty()) return refused("geoip 标签为空");
  if (tag.size() > kMaxGeoipBytes) return refused("geoip 标签超过 64 字节");
  if (!isTag(tag, false)) return refused("geoip 标签只能是字母、数字、下划线和连字符（不支持 @ 属性）");
  return ok(tag);
}

// Wildcard and dot prefixes and trailing dots are stripped before the limits apply:
// "*.Mixed.CASE.host." becomes "mixed.case.host". Folding is ASCII only, so other letters keep
// their case and count by their UTF-8 bytes.
RuleEntryHostCheck checkDomain(std::string_view body) {
  std::string_view view = withoutRuleQuotes(body);
  view = stripLeading(view, "+.");
  view = stripLeading(view, "*.");
  view = stripLeading(view, ".");
  view = stripTrailing(view, '.');
  const std::string domain = asciiLower(view);
  if (domain.empty()) return refused("域名为空");
  if (domain.size() > kMaxDomainBytes) return refused("域名超过 253 字节");
  // A '*' that is still here was not a leading "*.", as in "a.*.com". Refusing ':' also keeps out
  // ports and IPv6 addresses.
  for (const char c : {'/', '\\', ':', '*', ' '}) {
    if (domain.find(c) != std::string::npos) return refused("域名不能包含 " + quoted(std::string_view(&c, 1)));
  }
  std::size_t start = 0;
  // Walks the labels between dots, the last one ending where no dot is found. For "a..b" the
  // second label is empty and is refused. The label is a view into domain, which stays unchanged
  // during the loop.
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        std::string_view(domain).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return refused("域名有空的分段（连续的点）");
    if (label.size() > kMaxLabelBytes) return refused("域名分段 " + quoted(label) + " 超过 63 字节");
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return ok(domain);
}

RuleEntryHostCheck checkKeyword(std::string_view body) {
  const std::string keyword = asciiLower(withoutRuleQuotes(body));
  if (keyword.empty()) return refused("关键词为空");
  if (keyword.size() > kMaxKeywordBytes) return refused("关键词超过 128 字节");
  for (const char c : {'/', '\\', ',', ' '}) {
    if (keyword.find(c) != std::string::npos)
      return refused("关键词不能包含 " + (c == ' ' ? std::string("空格") : quoted(std::string_view(&c, 1))));
  }
  return ok(keyword);
}

RuleEntryHostCheck checkRegex(std::string_view body) {
  // Unlike domains and keywords, a regex keeps its case and its quotes, since both can change what
  // it matches.
  const std::string regex(trimBlank(body));
  if (regex.empty()) return refused("正则为空");
  if (codePointLength(regex) > kMaxRegexCodePoints) return refused("正则超过 480 个字符");
  if (hasControlCharacter(regex)) return refused("正则含控制字符");
  return ok(regex);
}

// Never refused: the local parser has checked the address of callers that pass its output.
std::string addressForm(std::string_view value) {
  const std::string text = asciiLower(withoutRuleQuotes(value));
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return "ip:" + text + (text.find(':') != std::string::npos ? "/128" : "/32");
  const std::optional<std::int64_t> length =
      toIntOrNull(nlohmann::ordered_json(std::string(trimBlank(std::string_view(text).substr(slash + 1)))));
  if (!length) return "ip:" + text;
  return "ip:" + text.substr(0, slash) + "/" + std::to_string(*length);
}

}  // namespace

std::string asciiLower(std::string_view text) { return toLowerAscii(text); }

std::string stripRuleQuotes(std::string_view text) { return std::string(withoutRuleQuotes(text)); }

std::optional<std::string> checkRuleLineForPanel(std::string_view rawHost) {
  // A '#' refuses the host wherever it stands, whereas ';', '!' and '[' matter at the front only,
  // so "a;b" gets past both tests.
  if (rawHost.find('#') != std::string_view::npos) return "不能包含 #（服务端会当成注释截断）";
  const std::string_view text = trimBlank(rawHost);
  if (text.empty()) return "内容为空";
  for (const char c : {'#', ';', '!', '['}) {
    if (text.front() == c)
      return "不能以 " + std::string(1, c) + " 开头（服务端会当成注释/节标题整行丢弃）";
  }
  const std::string_view unquoted = withoutRuleQuotes(text);
  // Tested again because a host made of nothing but quotes and blanks is not empty until they are
  // stripped.
  if (unquoted.empty()) return "内容为空";
  if (hasControlCharacter(unquoted)) return "含控制字符";
  // The length is taken without outer blanks and quotes; 512 bytes still pass and 513 do not.
  if (unquoted.size() > kMaxEntryBytes) return "整条超过 512 字节";
  return std::nullopt;
}

RuleEntryHostCheck normalizeRuleEntryHost(std::string_view value) {
  struct Form {
    std::string_view prefix;
    std::string_view panelPrefix;
    RuleEntryHostCheck (*check)(std::string_view);
  };
  // No prefix begins another, so the order of the rows does not affect the match. Matching is
  // case-sensitive and relies on the parser having written the prefix in lower case. Only geoip
  // has a different prefix for the panel.
  static constexpr std::array<Form, 6> kForms{{{"geosite:", "geosite:", checkGeosite},
                                              {"geoip:", "ip:geoip:", checkGeoip},
                                              {"domain:", "domain:", checkDomain},
                                              {"full:", "full:", checkDomain},
                                              {"keyword:", "keyword:", checkKeyword},
                                              {"regexp:", "regexp:", checkRegex}}};
  for (const Form& form : kForms) {
    if (!value.starts_with(form.prefix)) continue;
    RuleEntryHostCheck check = form.check(value.substr(form.prefix.size()));
    if (check.value) check.value = std::string(form.panelPrefix) + *check.value;
    return check;
  }
  // Whatever has no known prefix is taken for an address without a check, so a value that did not
  // come from the parser can end up as "ip:" plus arbitrary text.
  return ok(addressForm(value));
}

RuleEntryPanelCheck checkRuleEntryForPanel(std::string_view normalised, std::string_view rawHost) {
  const std::string_view value = trimBlank(normalised);
  // The raw host is judged first, so its message wins even when the normalised value would pass.
  if (auto message = checkRuleLineForPanel(rawHost)) return {std::nullopt, std::move(message)};
  RuleEntryHostCheck host = normalizeRuleEntryHost(value);
  return {std::move(host.value), std::move(host.message)};
}

bool isOwnPanelForm(std::string_view value) {
  // A table: this runs on every line of a large file.
  static constexpr std::array<bool, 256> kPlain = [] {
    // Built at compile time. The dot is left out because the loop below handles it, and bytes from
    // 0x80 up stay false, so non-ASCII hosts take the slower path.
    std::array<bool, 256> plain{};
    for (char c = 'a'; c <= 'z'; ++c) plain[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) plain[static_cast<unsigned char>(c)] = true;
    plain['-'] = plain['_'] = true;
    return plain;
  }();
  std::string_view body;
  for (const std::string_view prefix : {std::string_view("domain:"), std::string_view("full:")}) {
    if (value.starts_with(prefix)) {
      body = value.substr(prefix.size());
      break;
    }
  }
  // The body also stays empty when neither prefix matched, so this one test refuses other forms as
  // well.
  if (body.empty() || body.size() > kMaxDomainBytes) return false;
  // Length of the current label, reset at each dot. It is raised only after the character has
  // passed the table, and the 64th character of a label fails.
  std::size_t label = 0;
  for (const char c : body) {
    if (c == '.') {
      if (label == 0) return false;  // a leading dot or an empty label
      label = 0;
    } else if (!kPlain[static_cast<unsigned char>(c)] || ++label > kMaxLabelBytes) {
      return false;
    }
  }
  return label != 0;  // no trailing dot
}

// Going through the parser gives "a.lan" and "domain:a.lan" the same key. Text the parser cannot
// read is still given a key from its trimmed form, so it can be compared too.
std::string ruleEntryKey(std::string_view host) {
  RuleParseCounters counters("key");
  const std::optional<ParsedRuleEntry> parsed = RoutingRulesParse::parseRuleText(host, counters);
  return ruleEntryKeyOfParsed(parsed ? std::string_view(parsed->value) : trimBlank(host));
}

// Such a text reads back from the parser unchanged (its ends are no blanks, its prefix is the
// parser's own) and is lower-case already.
std::string_view ruleEntryKeyView(std::string_view host, std::string& scratch) {
  if (isOwnPanelForm(host)) return host;
  // Overwrites what an earlier call left in scratch, so a view from that call must no longer be in
  // use.
  scratch = ruleEntryKey(host);
  return scratch;
}

std::string ruleEntryKeyOfParsed(std::string_view value) {
  // Case carries meaning in a regex: "^Ab$" and "^ab$" match different texts and need different
  // keys.
  if (value.starts_with("regexp:")) return std::string(value);
  for (const char c : value) {
    // One non-ASCII byte sends the whole text through Qt's Unicode folding, so "ÄPFEL" and "äpfel"
    // get one key. Pure ASCII avoids the conversion to QString and back.
    if (static_cast<unsigned char>(c) >= 0x80)
      return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).toLower().toStdString();
  }
  return toLowerAscii(value);
}

}  // namespace kq
