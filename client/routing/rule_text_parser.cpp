#include "client/routing/rule_text_parser.h"

#include <arpa/inet.h>

#include <array>
#include <unordered_set>

#include "client/foundation/log/app_log.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/engine_regex.h"

namespace kq {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `a` is folded; `lowerB` must already be lower case, or its capital letters can never match.
bool equalsIgnoreCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerB[i]) return false;
  return true;
}

// The mirror of equalsIgnoreCase: `upperB` must already be upper case, as the names in kClashTypes
// are.
bool equalsUpper(std::string_view a, std::string_view upperB) {
  if (a.size() != upperB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upperChar(a[i]) != upperB[i]) return false;
  return true;
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// Spelled in lower case for equalsIgnoreCase. The longest have 7 characters, a limit repeated in
// the colon check of parseRuleTextInto, so a longer prefix added here needs that check raised too.
constexpr std::array<std::string_view, 6> kPrefixes{"domain", "full", "keyword", "regexp", "geosite", "geoip"};

// `directive` covers the types that are recognized but have no matching entry form; they are
// counted as skipped, not as rejected.
enum class ClashType {
  domain, domainSuffix, domainKeyword, domainRegex, ipCidr, ipCidr6, geoip, geosite, directive
};

struct ClashTypeName {
  std::string_view name;
  ClashType type;
};

// Names must be upper case and 5 to 14 characters long, because clashTypeOf refuses other lengths
// before it looks at the table.
constexpr ClashTypeName kClashTypes[] = {
    {"DOMAIN", ClashType::domain},         {"DOMAIN-SUFFIX", ClashType::domainSuffix},
    {"DOMAIN-KEYWORD", ClashType::domainKeyword}, {"DOMAIN-REGEX", ClashType::domainRegex},
    {"IP-CIDR", ClashType::ipCidr},        {"IP-CIDR6", ClashType::ipCidr6},
    {"GEOIP", ClashType::geoip},           {"GEOSITE", ClashType::geosite},
    {"MATCH", ClashType::directive},       {"RULE-SET", ClashType::directive},
    {"SRC-IP-CIDR", ClashType::directive}, {"DST-PORT", ClashType::directive},
    {"SRC-PORT", ClashType::directive},    {"PROCESS-NAME", ClashType::directive},
    {"PROCESS-PATH", ClashType::directive},
};

std::optional<ClashType> clashTypeOf(std::string_view head) {
  // The bounds are the shortest and longest names in the table, GEOIP or MATCH with 5 and
  // DOMAIN-KEYWORD with 14. A new name outside them would never be found.
  if (head.size() < 5 || head.size() > 14) return std::nullopt;
  for (const auto& t : kClashTypes)
    if (equalsUpper(head, t.name)) return t.type;
  return std::nullopt;
}

bool isGeoTagPart(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigitChar(c) || c == '_' || c == '-' || c == '!';
    if (!ok) return false;
  }
  return true;
}

// One "@" may split the tag into a name and an attribute, as in "category-games@cn". Both parts
// must be non-empty, so "cn@" fails, and a second "@" fails because isGeoTagPart does not allow
// that character.
bool isGeoTag(std::string_view tag) {
  const auto at = tag.find('@');
  if (at == std::string_view::npos) return isGeoTagPart(tag);
  return isGeoTagPart(tag.substr(0, at)) && isGeoTagPart(tag.substr(at + 1));
}

bool isIpv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    // Reading up to four digits lets a part like "1234" be seen as too long and refused below,
    // while keeping `value` at 9999 or less, so it cannot overflow.
    while (i < s.size() && isDigitChar(s[i]) && digits < 4) {
      value = value * 10 + (s[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    // A dot after the fourth part is refused here, so "1.2.3.4." fails. After "1.2.3." the next
    // round finds no digits and fails above.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool isIpv6(std::string_view s) {
  // Longest textual IPv6 form (with an embedded IPv4 tail) is 45 characters.
  if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a string_view doesn't promise. The size check above
  // leaves room for 45 characters and the terminator.
  char buffer[46];
  s.copy(buffer, s.size());
  buffer[s.size()] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, buffer, &addr) == 1;
}

bool isBareDomain(std::string_view s) {
  if (s.size() < 3) return false;
  if (s.find('.') == std::string_view::npos || s.front() == '.' || s.back() == '.') return false;
  bool digitsAndDots = true;
  for (char c : s) {
    switch (c) {
      case ' ': case '\t': case '/': case '\\': case '?': case '#': case ',': case ':':
        return false;
      default:
        if (!isDigitChar(c) && c != '.') digitsAndDots = false;
    }
  }
  if (digitsAndDots) return false;
  // The length limit counts UTF-16 units; only non-ASCII names can differ from their byte count.
  return s.size() <= 253 || utf16Length(s) <= 253;
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// The DOMAIN-REGEX value: a pattern may hold commas, so only a trailing no-resolve and a trailing
// action are cut off.
std::string_view regexValue(std::string_view rest) {
  // With "^a{1,3}$,DIRECT,no-resolve" the first cut leaves "^a{1,3}$,DIRECT" and the second
  // "^a{1,3}$". For "^a{1,3}$" alone the last comma is followed by "3}$", which is no action, so
  // the pattern stays whole.
  auto comma = rest.rfind(',');
  if (comma != std::string_view::npos && equalsIgnoreCase(trimBlank(rest.substr(comma + 1)), "no-resolve")) {
    rest = trimBlank(rest.substr(0, comma));
    // The text has become shorter, so the last comma must be looked up again to find the action in
    // front of the removed no-resolve.
    comma = rest.rfind(',');
  }
  if (comma != std::string_view::npos) {
    const auto action = trimBlank(rest.substr(comma + 1));
    for (std::string_view a : {"DIRECT", "PROXY", "REJECT", "BLOCK"}) {
      if (equalsUpper(action, a)) return trimBlank(rest.substr(0, comma));
    }
  }
  return rest;
}

// Sets `out` to a then b: in the room `out` has already, or in one exact allocation.
void setJoined(std::string& out, std::string_view a, std::string_view b, std::string_view c = {}) {
  // The views must not point into `out`: clearing it would destroy the text before it is appended.
  out.clear();
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
}

// Handles one line whose type is already known; `rest` is the text after the first comma and
// `line` serves only as the sample for a rejection. Each path counts the line once as skipped,
// rejected or accepted, and `out` is written only when a kind is returned.
std::optional<RoutingEntryKind> parseClash(ClashType type, std::string_view rest, std::string_view line,
                                           RuleParseCounters& counters, std::string& out) {
  if (type == ClashType::directive) {
    ++counters.skippedDirective;
    return std::nullopt;
  }
  std::string_view value;
  if (type == ClashType::domainRegex) {
    value = regexValue(rest);
  } else {
    value = trimBlank(rest.substr(0, rest.find(',')));
  }
  if (value.empty() || (type == ClashType::domainRegex && !isEngineRegex(value))) {
    counters.reject(line);
    return std::nullopt;
  }
  std::optional<RoutingEntryKind> kind;
  // Sets the text and the kind together, so an unset `kind` after the switch means that the value
  // failed its check.
  const auto take = [&](RoutingEntryKind k, std::string_view prefix) {
    setJoined(out, prefix, value);
    kind = k;
  };
  // DOMAIN names one host and becomes "full:", while DOMAIN-SUFFIX becomes "domain:".
  // "DOMAIN,a.com,PROXY" therefore gives "full:a.com", and the action is dropped, since the tier
  // comes from the list that holds the line.
  switch (type) {
    case ClashType::domain: take(RoutingEntryKind::domain, "full:"); break;
    case ClashType::domainSuffix: take(RoutingEntryKind::domain, "domain:"); break;
    case ClashType::domainKeyword: take(RoutingEntryKind::domain, "keyword:"); break;
    case ClashType::domainRegex: take(RoutingEntryKind::domain, "regexp:"); break;
    case ClashType::ipCidr:
    case ClashType::ipCidr6:
      // Both IP types accept either address family, and an address without a length is kept as
      // written.
      if (isCidrOrAddress(value)) take(RoutingEntryKind::ip, "");
      break;
    case ClashType::geoip:
      if (isGeoTag(value)) take(RoutingEntryKind::ip, "geoip:");
      break;
    case ClashType::geosite:
      if (isGeoTag(value)) take(RoutingEntryKind::domain, "geosite:");
      break;
    case ClashType::directive: break;
  }
  if (!kind) {
    counters.reject(line);
    return std::nullopt;
  }
  ++counters.accepted;
  // Converted lines are counted as accepted too, so `converted` is a part of `accepted` and the
  // two must not be added up.
  ++counters.converted;
  return kind;
}

// Expects `line` to start with `prefix` in lower case, followed by a colon; the caller has put any
// other spelling into that form.
std::optional<RoutingEntryKind> parsePrefixed(std::string_view prefix, std::string_view line, RuleParseCounters& counters,
                                              std::string& out) {
  // The extra 1 skips the colon. Blanks after it go too, so "geosite: cn" and "geosite:cn" end up
  // as the same entry and can be recognized as repeats.
  const auto rest = trimBlank(line.substr(prefix.size() + 1));
  std::optional<RoutingEntryKind> kind;
  // Geo tags are checked by shape and regexp patterns by isEngineRegex; the other prefixes need
  // only a non-empty value.
  if (prefix == "geosite") {
    if (isGeoTag(rest)) kind = RoutingEntryKind::domain;
  } else if (prefix == "geoip") {
    if (isGeoTag(rest)) kind = RoutingEntryKind::ip;
  } else if (!rest.empty() && (prefix != "regexp" || isEngineRegex(rest))) {
    kind = RoutingEntryKind::domain;
  }
  if (!kind) {
    counters.reject(line);
    return std::nullopt;
  }
  setJoined(out, prefix, ":", rest);
  ++counters.accepted;
  return kind;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// Entries of `first` (domains, then ips) that `second` also holds, in the order of `first`. The
// hash set is built over the smaller side, so a large list is only probed.
std::vector<std::string_view> intersection(const RoutingRuleGroup& first, const RoutingRuleGroup& second) {
  // The views returned point into the strings of `first`, which must stay alive and unchanged
  // while the result is used.
  std::vector<std::string_view> out;
  if (first.empty() || second.empty()) return out;
  auto setOf = [](const RoutingRuleGroup& g) {
    std::unordered_set<std::string_view> set;
    set.reserve(g.size());
    for (const auto* list : {&g.domains, &g.ips})
      for (const auto& v : *list) set.insert(v);
    return set;
  };
  if (first.size() <= second.size()) {
    // The set is built over `first`, but walking `second` would give the wrong order. So `common`
    // collects the matches first, and a second walk over `first` puts them in its order.
    const auto mine = setOf(first);
    std::unordered_set<std::string_view> common;
    for (const auto* list : {&second.domains, &second.ips})
      for (const auto& v : *list)
        if (mine.count(v) != 0) common.insert(v);
    if (common.empty()) return out;
    for (const auto* list : {&first.domains, &first.ips})
      for (const auto& v : *list)
        if (common.count(v) != 0) out.push_back(v);
    return out;
  }
  const auto other = setOf(second);
  for (const auto* list : {&first.domains, &first.ips})
    for (const auto& v : *list)
      if (other.count(v) != 0) out.push_back(v);
  return out;
}

std::string quotedList(const std::vector<std::string_view>& entries, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, entries[i]);
  }
  return out;
}

// Keeps the first occurrence of each value, in order. The set holds indexes into the list, so no
// value is copied; the list is compacted once the set is gone.
void removeRepeats(std::vector<std::string>& values) {
  // Hash and Eq look up the strings through a pointer to the list, so the list must not change
  // while the set exists. That is why the set has its own block and values are moved only after it
  // ends.
  struct Hash {
    const std::vector<std::string>* v;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}((*v)[i]); }
  };
  struct Eq {
    const std::vector<std::string>* v;
    bool operator()(std::size_t a, std::size_t b) const { return (*v)[a] == (*v)[b]; }
  };
  std::vector<bool> keep(values.size());
  bool anyRepeat = false;
  {
    std::unordered_set<std::size_t, Hash, Eq> seen(values.size() * 2 + 1, Hash{&values}, Eq{&values});
    for (std::size_t i = 0; i < values.size(); ++i) {
      // insert reports true only for the first index with a given text. For {a, b, a, c} the flags
      // are 1, 1, 0, 1.
      keep[i] = seen.insert(i).second;
      anyRepeat = anyRepeat || !keep[i];
    }
  }
  if (!anyRepeat) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!keep[i]) continue;
    // Skips moving a string onto itself, which could lose its text. In the example above, c moves
    // from index 3 to index 2.
    if (kept != i) values[kept] = std::move(values[i]);
    ++kept;
  }
  // Drops the tail left over after compaction, including strings that were moved from.
  values.resize(kept);
}

}  // namespace

bool isIpAddressLiteral(std::string_view text) { return isIpv4(text) || isIpv6(text); }

bool isCidrOrAddress(std::string_view text) {
  if (text.empty()) return false;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return isIpAddressLiteral(text);
  const auto address = text.substr(0, slash);
  const auto prefix = text.substr(slash + 1);
  // Three digits are enough for 128 and keep `length` below 1000. A second slash lands in `prefix`
  // and fails the digit check below.
  if (prefix.empty() || prefix.size() > 3) return false;
  int length = 0;
  for (char c : prefix) {
    if (!isDigitChar(c)) return false;
    length = length * 10 + (c - '0');
  }
  if (isIpv4(address)) return length <= 32;
  return isIpv6(address) && length <= 128;
}

// Counts each rejected line but keeps only the first kMaxSamples texts, so a large broken list
// cannot fill the log.
void RuleParseCounters::reject(std::string_view line) {
  ++rejected;
  if (samples.size() >= kMaxSamples) return;
  // A text never has more UTF-16 units than UTF-8 bytes, so a short byte count settles the check
  // without counting units.
  if (line.size() <= 120 || utf16Length(line) <= 120) {
    samples.emplace_back(line);
  } else {
    // 117 units and three dots keep the sample within the same limit of 120.
    samples.push_back(truncateUtf16(line, 117) + "...");
  }
}

std::string RuleParseCounters::summary() const {
  // Empty when there were only accepted lines that needed no conversion, or no lines at all;
  // logSummary then writes nothing.
  if (rejected == 0 && skippedComment == 0 && skippedDirective == 0 && converted == 0) return {};
  std::string out = "[RoutingRulesParse] " + label + ": accepted=" + std::to_string(accepted);
  if (converted > 0) out += " clash\xE2\x86\x92v2ray=" + std::to_string(converted);
  if (skippedComment > 0) out += " skip(comment)=" + std::to_string(skippedComment);
  if (skippedDirective > 0) out += " skip(directive)=" + std::to_string(skippedDirective);
  if (rejected > 0) {
    out += " rejected=" + std::to_string(rejected) + "; samples=";
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i > 0) out += ", ";
      appendQuoted(out, samples[i]);
    }
  }
  return out;
}

void RuleParseCounters::logSummary() const {
  if (auto line = summary(); !line.empty()) appLog(line);
}

namespace RoutingRulesParse {

// Returns the kind and writes `value` only for an accepted line, so callers must check the result
// before they use the text. A caller may pass the same string again to reuse its room, but `raw`
// must not be a view of it.
std::optional<RoutingEntryKind> parseRuleTextInto(std::string_view raw, RuleParseCounters& counters, std::string& value) {
  // Must come before the other checks, or a mark at the start would hide a comment sign or a
  // prefix.
  if (startsWith(raw, kBom)) raw.remove_prefix(kBom.size());
  std::string_view line = trimBlank(raw);
  // Blank lines are counted together with comments.
  if (line.empty() || line.front() == '#' || line.front() == ';' || startsWith(line, "//")) {
    ++counters.skippedComment;
    return std::nullopt;
  }

  // A prefix in any letter case is read as its lower-case form; the rest keeps its case.
  std::string lowered;
  const auto colon = line.find(':');
  // An IPv6 address such as "2001:db8::1" also gets in here, but its head "2001" matches no
  // prefix, so it goes on to the address check.
  if (colon != std::string_view::npos && colon > 0 && colon <= 7) {
    const auto head = line.substr(0, colon);
    for (auto prefix : kPrefixes) {
      if (!equalsIgnoreCase(head, prefix)) continue;
      if (head != prefix) {
        // `line` becomes a view into `lowered`, which is declared outside the loop so that it
        // outlives the call to parsePrefixed.
        lowered.reserve(line.size());
        lowered.append(prefix).append(line.substr(colon));
        line = lowered;
      }
      return parsePrefixed(prefix, line, counters, value);
    }
  }

  const auto comma = line.find(',');
  if (comma != std::string_view::npos && comma > 0) {
    // An unknown head is not rejected here but falls through. It still ends as rejected, because
    // neither an address nor a bare domain may contain a comma.
    if (auto type = clashTypeOf(line.substr(0, comma)))
      return parseClash(*type, trimBlank(line.substr(comma + 1)), line, counters, value);
  }

  if (isCidrOrAddress(line)) {
    ++counters.accepted;
    setJoined(value, line, "");
    return RoutingEntryKind::ip;
  }
  if (isBareDomain(line)) {
    ++counters.accepted;
    // A bare name gets the same form as DOMAIN-SUFFIX, so "a.com" and "DOMAIN-SUFFIX,a.com" both
    // give "domain:a.com".
    setJoined(value, "domain:", line);
    return RoutingEntryKind::domain;
  }
  counters.reject(line);
  return std::nullopt;
}

std::optional<ParsedRuleEntry> parseRuleText(std::string_view raw, RuleParseCounters& counters) {
  ParsedRuleEntry entry;
  const std::optional<RoutingEntryKind> kind = parseRuleTextInto(raw, counters, entry.value);
  if (!kind) return std::nullopt;
  entry.kind = *kind;
  return entry;
}

// Only "domain:" and "full:" entries are rewritten; others come back unchanged, so a star inside a
// "regexp:" pattern keeps its meaning. "domain:*.a.com" becomes
// "regexp:^(?:[^.]+\.)*[^.]+\.a\.com$", where the star stands for exactly one label.
std::string convertWildcard(std::string_view value) {
  std::string_view prefix;
  if (startsWith(value, "domain:")) {
    prefix = "domain:";
  } else if (startsWith(value, "full:")) {
    prefix = "full:";
  } else {
    return std::string(value);
  }
  const auto rest = trimBlank(value.substr(prefix.size()));
  if (rest.find('*') == std::string_view::npos) return joined(prefix, rest);
  // The optional group lets a "domain:" pattern match any depth of subdomains, while a "full:"
  // pattern is tied to the start of the name.
  std::string pattern = prefix == "domain:" ? "regexp:^(?:[^.]+\\.)*" : "regexp:^";
  std::size_t start = 0;
  while (true) {
    const auto dot = rest.find('.', start);
    const auto label = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label == "*") {
      pattern += "[^.]+";
    } else {
      for (char c : label) {
        // Escapes characters with a special meaning in a regular expression, so they match only
        // themselves.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
      }
    }
    if (dot == std::string_view::npos) break;
    pattern += "\\.";
    start = dot + 1;
  }
  pattern += '$';
  return pattern;
}

// Reads the lists in the order given, and that order decides which of several equal entries is
// kept. `label` only names the tier in the logged summary.
RoutingRuleGroup parseTier(std::initializer_list<const std::vector<std::string>*> lists, const std::string& label) {
  RuleParseCounters counters(label);
  RoutingRuleGroup group;
  std::size_t total = 0;
  for (const auto* list : lists) total += list->size();
  // Each line yields at most one entry, so `total` is an upper bound and the list never has to
  // grow while it is filled.
  group.domains.reserve(total);
  for (const auto* list : lists) {
    for (const auto& line : *list) {
      auto entry = parseRuleText(line, counters);
      if (!entry) continue;
      if (entry->kind == RoutingEntryKind::ip) {
        group.ips.push_back(std::move(entry->value));
      } else if (entry->value.find('*') != std::string::npos) {
        // Testing for a star first spares the usual entry a copy; it is moved into the group
        // instead.
        group.domains.push_back(convertWildcard(entry->value));
      } else {
        group.domains.push_back(std::move(entry->value));
      }
    }
  }
  // Runs after conversion because different spellings can end as the same entry. The counters have
  // already counted the repeats, so `accepted` can exceed the size of the group.
  removeRepeats(group.domains);
  removeRepeats(group.ips);
  counters.logSummary();
  return group;
}

RoutingRuleGroup parseTier(const std::vector<std::string>& lines, const std::string& label) {
  return parseTier({&lines}, label);
}

std::vector<std::string> tierOverlapLines(const RoutingRuleGroup& block, const RoutingRuleGroup& direct,
                                          const RoutingRuleGroup& proxy, std::string_view blockVsDirectWinner,
                                          std::string_view blockVsProxyWinner) {
  std::vector<std::string> lines;
  auto add = [&](const char* pair, const std::vector<std::string_view>& common, std::string_view tail) {
    if (common.empty()) return;
    // The count covers all shared entries, though at most three are quoted as samples.
    lines.push_back(std::string("[RoutingRulesParse] ") + pair + " = " + std::to_string(common.size()) + " entries (" +
                    std::string(tail) + "). Samples: " + quotedList(common, 3));
  };
  // The joined text is a temporary that lives until the call ends, long enough for the view that
  // `add` takes of it.
  add("block \xE2\x88\xA9 direct", intersection(block, direct), std::string(blockVsDirectWinner) + " wins by tier order");
  add("block \xE2\x88\xA9 proxy", intersection(block, proxy), std::string(blockVsProxyWinner) + " wins");
  // The winner is fixed for this pair, while the caller names the winners of the two block pairs.
  add("direct \xE2\x88\xA9 proxy", intersection(direct, proxy), "direct wins by tier order");
  return lines;
}

void reportTierOverlaps(const RoutingRuleGroup& block, const RoutingRuleGroup& direct, const RoutingRuleGroup& proxy,
                        std::string_view blockVsDirectWinner, std::string_view blockVsProxyWinner) {
  for (const auto& line : tierOverlapLines(block, direct, proxy, blockVsDirectWinner, blockVsProxyWinner)) appLog(line);
}

std::vector<std::string> localCnDirectShadowLines(const RoutingRuleGroup& block, const RoutingRuleGroup& proxy) {
  // Built once, on the first call. Entries match by exact text, so "geosite:CN" in a group is not
  // reported: parsing lowers only the prefix, not the tag.
  static const RoutingRuleGroup kLocalCnDirect{
      {"geosite:cn", "geosite:apple-cn", "geosite:google-cn", "geosite:tld-cn", "geosite:category-games@cn"},
      {"geoip:cn"}};
  std::vector<std::string> lines;
  auto add = [&](const RoutingRuleGroup& group, const char* what, const char* never) {
    // The airport group comes first, so the reported entries follow its order.
    const auto shadowed = intersection(group, kLocalCnDirect);
    if (shadowed.empty()) return;
    // Unlike the tier overlaps, all shared entries are quoted; the fixed list has only six, so the
    // line stays short.
    lines.push_back("[RoutingRulesParse] Tier 2B (Local CN-direct) shadows " + std::to_string(shadowed.size()) +
                    " airport " + what + " entries \xE2\x80\x94 these will always go direct, never " + never + ": " +
                    quotedList(shadowed, shadowed.size()));
  };
  add(proxy, "proxy", "proxy");
  add(block, "block", "block");
  return lines;
}

void reportLocalCnDirectShadows(const RoutingRuleGroup& block, const RoutingRuleGroup& proxy) {
  for (const auto& line : localCnDirectShadowLines(block, proxy)) appLog(line);
}

}  // namespace RoutingRulesParse
}  // namespace kq
