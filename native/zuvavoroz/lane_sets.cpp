/*
 * Turns untrusted lane sets into the entries the engine's routing takes, and back out with a
 * LaneSetFormatError at the first thing that does not fit. IP sets go from readLip1 through
 * laneRangeCidrs, which splits each range into networks. Rules come from readLrb1 or
 * laneRulesFromJson, which share matchOf, checkRule and countRule, so text and JSON meet the same
 * limits. Regex rules also pass isLanePattern, a quick scan followed by the recursive
 * PatternParser. The laneSetEntries overloads do no checking of their own and rely on the readers
 * having done it.
 */
#include "native/zuvavoroz/lane_sets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// Holds an IPv6 address as one number, so ranges can be compared and added to; IPv4 uses the low
// 32 bits. `__extension__` keeps pedantic builds quiet about the non-standard type.
__extension__ typedef unsigned __int128 Address;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The caller must have checked that four bytes exist from `at`. The cast to an unsigned byte
// matters: a negative char would sign-extend and overwrite the higher bits already gathered.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

Address addressOf(const std::array<std::uint8_t, 16>& bytes, bool v6) {
  Address value = 0;
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) value = (value << 8) | bytes[i];
  return value;
}

std::string addressText(Address value, bool v6) {
  std::array<std::uint8_t, 16> bytes{};
  const std::size_t width = v6 ? 16 : 4;
  // Fills from the last byte back to the first, taking the low byte each time; this undoes
  // addressOf and leaves the network byte order that inet_ntop expects.
  for (std::size_t i = width; i-- > 0; value >>= 8) bytes[i] = static_cast<std::uint8_t>(value & 0xff);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

// The subset's grammar over the body between "^" and the final "$".
class PatternParser {
 public:
  PatternParser(std::string_view pattern, std::size_t end) : s_(pattern), end_(end) {}

  bool parse() { return sequence(0) && pos_ == end_; }

 private:
  // Reads one branch: atoms, each with at most one quantifier. Inside a group it stops at "|" or
  // ")" without consuming it, and group() decides what follows. A branch with no atoms is refused,
  // which rules out "^$" and "(?:a|)".
  bool sequence(int depth) {
    std::size_t atoms = 0;
    while (pos_ < end_) {
      const char c = s_[pos_];
      if (depth > 0 && (c == '|' || c == ')')) break;
      if (c == '$' || c == ')' || c == '|' || !atom(depth)) return false;
      ++atoms;
      // Takes a single quantifier only. In "a+?" or "a**" the second sign is then read as an atom,
      // which atom() refuses.
      if (pos_ < end_ && (s_[pos_] == '*' || s_[pos_] == '+' || s_[pos_] == '?')) ++pos_;
    }
    return atoms > 0;
  }

  bool atom(int depth) {
    const char c = s_[pos_];
    if (lowerOrDigit(c) || c == '-') {
      ++pos_;
      return true;
    }
    if (c == '\\') return escapedDot();
    if (c == '[') return characterClass();
    if (c == '(') return group(depth);
    return false;
  }

  bool escapedDot() {
    if (pos_ + 1 >= end_ || s_[pos_ + 1] != '.') return false;
    pos_ += 2;
    return true;
  }

  bool group(int depth) {
    // Called with depth 0 or 1 at most to succeed, so groups nest two deep: "(?:(?:a))" passes,
    // while a third level arrives with depth 2 and is refused. This also bounds the recursion.
    if (depth > 1 || pos_ + 3 > end_ || s_.substr(pos_, 3) != "(?:") return false;
    pos_ += 3;
    for (;;) {
      if (!sequence(depth + 1) || pos_ >= end_) return false;
      if (s_[pos_++] == ')') return true;  // else the "|" before the next branch
    }
  }

  // A class item: a letter or digit (which may start or end a range), or "\." (which may not).
  std::optional<char> classItem(bool& rangeable) {
    if (pos_ < end_ && lowerOrDigit(s_[pos_])) {
      rangeable = true;
      return s_[pos_++];
    }
    rangeable = false;
    if (pos_ < end_ && s_[pos_] == '\\' && escapedDot()) return '.';
    return std::nullopt;
  }

  // Enters on "[" and leaves just past "]". Escapes other than "\.", empty classes and classes
  // that never close are refused.
  bool characterClass() {
    ++pos_;
    std::size_t items = 0;
    while (pos_ < end_ && s_[pos_] != ']') {
      if (s_[pos_] == '-') {
        // Only as the last character, never as the first item.
        if (items == 0 || pos_ + 1 >= end_ || s_[pos_ + 1] != ']') return false;
        ++pos_;
        continue;
      }
      bool lowRangeable = false;
      const auto low = classItem(lowRangeable);
      if (!low) return false;
      // A "-" right before "]" is no range; it is left for the next turn of the loop, which takes
      // it as a literal, as in "[a-z0-9-]".
      if (pos_ + 1 < end_ && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        bool highRangeable = false;
        const auto high = classItem(highRangeable);
        if (!high || !lowRangeable || !highRangeable) return false;
        // Items are lower-case letters or digits here, so one comparison per end tells the kind.
        // "[a-9]" mixes kinds and "[z-a]" runs backwards, so both are refused.
        const bool letters = *low >= 'a' && *high >= 'a';
        const bool digits = *low <= '9' && *high <= '9';
        if ((!letters && !digits) || *high < *low) return false;
      }
      ++items;
    }
    if (pos_ >= end_ || items == 0) return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
  std::size_t end_;
  // Starts past the "^", which isLanePattern has checked before the parser is built.
  std::size_t pos_ = 1;
};

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  // Remembers the last character so that two dots in a row, an empty label, can be refused.
  char previous = 0;
  for (char c : name) {
    if (!lowerOrDigit(c) && c != '-' && c != '.') return false;
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

LaneMatch matchOf(std::string_view kind, const std::string& where) {
  if (kind == "exact") return LaneMatch::exact;
  if (kind == "suffix") return LaneMatch::suffix;
  if (kind == "regex") return LaneMatch::regex;
  throw LaneSetFormatError(where + ": unknown match kind \"" + std::string(kind) + "\"");
}

// Shared by both readers. Ports must strictly ascend, which also excludes duplicates and gives
// equal port lists a single spelling as keys in domainsByPorts.
void checkRule(const LaneRule& rule, const std::string& where) {
  if (rule.match == LaneMatch::regex ? !isLanePattern(rule.domain) : !isHostName(rule.domain)) {
    throw LaneSetFormatError(where + ": \"" + rule.domain + "\" is not " +
                             (rule.match == LaneMatch::regex ? "a pattern of the lane subset" : "a host name"));
  }
  for (std::size_t i = 0; i < rule.ports.size(); ++i) {
    if (rule.ports[i] < 1 || rule.ports[i] > 65535 || (i > 0 && rule.ports[i] <= rule.ports[i - 1])) {
      throw LaneSetFormatError(where + ": ports must be ascending, distinct and within 1-65535");
    }
  }
}

// An empty text means any port and gives an empty list. Only the spelling is checked here; the
// upper bound and the order are left to checkRule.
std::vector<int> portsOf(std::string_view text, const std::string& where) {
  std::vector<int> ports;
  if (text.empty()) return ports;
  std::size_t start = 0;
  for (;;) {
    // With no further comma, find gives npos and min turns it into the end of the text, which
    // marks the last port. In "80," the start then lands on the end, the digits are empty and the
    // list is refused.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view digits = text.substr(start, comma - start);
    // At most five digits keeps stoi from overflowing. Refusing a leading zero rejects "0" and
    // also "080", a second spelling of 80.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw LaneSetFormatError(where + ": bad port list \"" + std::string(text) + "\"");
    }
    ports.push_back(std::stoi(std::string(digits)));
    if (comma == text.size()) return ports;
    start = comma + 1;
  }
}

// Counts first and compares after, so rule 5120 of a kind is accepted and rule 5121 throws. The
// array has one slot for each LaneMatch value.
void countRule(std::array<std::size_t, 3>& counts, const LaneRule& rule, const std::string& where) {
  if (++counts[static_cast<std::size_t>(rule.match)] > kLaneMaxRulesPerKind) {
    throw LaneSetFormatError(where + ": more than 5120 rules of one match kind");
  }
}

}  // namespace

// The length limit of 128 bytes includes both anchors.
bool isLanePattern(std::string_view pattern) {
  if (pattern.size() > 128 || pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return false;
  const std::size_t end = pattern.size() - 1;
  std::size_t backslashes = 0;
  while (backslashes < end && pattern[end - 1 - backslashes] == '\\') ++backslashes;
  // An odd run of backslashes before the last "$" means that the "$" is escaped and is no anchor.
  if (backslashes % 2 == 1) return false;
  int depth = 0;
  // Refuses a top-level "|", which would leave each anchor on one branch only, and "(?" groups
  // other than "(?:". Escaped characters and class contents are stepped over so that a "|" or "("
  // inside them does not count.
  for (std::size_t i = 1; i < end; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      for (++i; i < end && pattern[i] != ']'; ++i)
        if (pattern[i] == '\\') ++i;
    } else if (c == '|' && depth == 0) {
      return false;
    } else if (c == '(') {
      if (i + 1 < end && pattern[i + 1] == '?' && (i + 2 >= end || pattern[i + 2] != ':')) return false;
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return PatternParser(pattern, end).parse();
}

// The layout is a 16-byte header (magic, version, IPv4 count, IPv6 count), then 8 bytes per IPv4
// range and 32 per IPv6 range, IPv4 first.
std::vector<LaneIpRange> readLip1(std::string_view bytes) {
  if (bytes.size() < 16 || bytes.substr(0, 4) != "LIP1") throw LaneSetFormatError("lip1: not a lane IP set");
  if (bigEndian32(bytes, 4) != 1) throw LaneSetFormatError("lip1: version " + std::to_string(bigEndian32(bytes, 4)));
  // Widened to 64 bits so the sum cannot wrap: 0xffffffff plus 1 would be 0 in 32 bits and slip
  // under the cap.
  const std::uint64_t v4 = bigEndian32(bytes, 8);
  const std::uint64_t v6 = bigEndian32(bytes, 12);
  if (v4 + v6 > kLaneMaxRanges) throw LaneSetFormatError("lip1: more than 5120 ranges");
  // An exact length match is what lets the loop below copy without bounds checks; two IPv4 ranges
  // and one IPv6 range need 16 + 16 + 32 = 64 bytes.
  if (bytes.size() != 16 + v4 * 8 + v6 * 32) throw LaneSetFormatError("lip1: its length does not match its counts");
  std::vector<LaneIpRange> ranges;
  ranges.reserve(v4 + v6);
  std::size_t at = 16;
  for (std::uint64_t i = 0; i < v4 + v6; ++i) {
    LaneIpRange range;
    range.v6 = i >= v4;
    const std::size_t width = range.v6 ? 16 : 4;
    std::copy_n(bytes.begin() + at, width, range.first.begin());
    std::copy_n(bytes.begin() + at + width, width, range.last.begin());
    at += 2 * width;
    if (addressOf(range.first, range.v6) > addressOf(range.last, range.v6)) {
      throw LaneSetFormatError("lip1: range " + std::to_string(i) + " ends before it starts");
    }
    // Order is checked within one family, so the first IPv6 range is not held against the last
    // IPv4 one. Ranges that touch are accepted; a shared address is not.
    if (i > 0 && ranges.back().v6 == range.v6 && addressOf(range.first, range.v6) <= addressOf(ranges.back().last, range.v6)) {
      throw LaneSetFormatError("lip1: range " + std::to_string(i) + " is not above the one before");
    }
    ranges.push_back(range);
  }
  return ranges;
}

std::vector<LaneRule> readLrb1(std::string_view text) {
  if (text.size() > kLaneRuleSetMaxBytes) throw LaneSetFormatError("lrb1: larger than 8 MiB");
  if (text.substr(0, 5) != "lrb1\n") throw LaneSetFormatError("lrb1: not a lane rule set");
  // The header check above makes the text non-empty, so back() is valid. This check in turn means
  // that the find in the loop always meets a line end.
  if (text.back() != '\n') throw LaneSetFormatError("lrb1: the last line is not ended");
  std::vector<LaneRule> rules;
  std::array<std::size_t, 3> counts{};
  std::size_t line = 1;
  for (std::size_t start = 5; start < text.size(); ++line) {
    const std::size_t end = text.find('\n', start);
    const std::string_view row = text.substr(start, end - start);
    start = end + 1;
    const std::string where = "lrb1 line " + std::to_string(line + 1);
    const std::size_t tab = row.find('\t');
    const std::size_t tab2 = tab == std::string_view::npos ? tab : row.find('\t', tab + 1);
    // A row needs exactly two tabs; a blank line has none and is refused rather than skipped.
    if (tab2 == std::string_view::npos || row.find('\t', tab2 + 1) != std::string_view::npos) {
      throw LaneSetFormatError(where + ": not three fields separated by tabs");
    }
    LaneRule rule{matchOf(row.substr(0, tab), where), std::string(row.substr(tab + 1, tab2 - tab - 1)),
                  portsOf(row.substr(tab2 + 1), where)};
    checkRule(rule, where);
    countRule(counts, rule, where);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<LaneRule> laneRulesFromJson(const json& rules) {
  if (!rules.is_array()) throw LaneSetFormatError("rules: not a list");
  std::vector<LaneRule> out;
  std::array<std::size_t, 3> counts{};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json& item = rules[i];
    const std::string where = "rule " + std::to_string(i);
    if (!item.is_object() || !item.contains("domain") || !item["domain"].is_string() || !item.contains("match_kind") ||
        !item["match_kind"].is_string()) {
      throw LaneSetFormatError(where + ": an object with a text \"domain\" and \"match_kind\" is expected");
    }
    LaneRule rule{matchOf(item["match_kind"].get<std::string>(), where), item["domain"].get<std::string>(), {}};
    // A missing "ports" counts as an empty list, which means any port.
    const json ports = item.value("ports", json::array());
    if (!ports.is_array()) throw LaneSetFormatError(where + ": \"ports\" is not a list");
    for (const json& port : ports) {
      if (!port.is_number_integer() || port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) {
        throw LaneSetFormatError(where + ": a port is not a number within 1-65535");
      }
      rule.ports.push_back(port.get<int>());
    }
    // Unlike the text format, inline rules may list ports in any order: [443,80] becomes [80,443].
    // Sorting puts duplicates side by side, where checkRule refuses them.
    std::sort(rule.ports.begin(), rule.ports.end());
    checkRule(rule, where);
    countRule(counts, rule, where);
    out.push_back(std::move(rule));
  }
  return out;
}

std::vector<std::string> laneRangeCidrs(const LaneIpRange& range) {
  const int width = range.v6 ? 128 : 32;
  Address first = addressOf(range.first, range.v6);
  const Address last = addressOf(range.last, range.v6);
  std::vector<std::string> out;
  for (;;) {
    // The largest block that starts at `first` (aligned) and ends within `last`.
    int bits = 0;
    while (bits < width && ((first >> bits) & 1) == 0) {
      // The end of the block one bit larger than the current one. At bits 127 the shift drops out
      // of the number and the subtraction gives all ones, so ::/0 needs no special case here.
      const Address end = first + ((Address(2) << bits) - 1);
      if (end > last || end < first) break;
      ++bits;
    }
    out.push_back(addressText(first, range.v6) + "/" + std::to_string(width - bits));
    // Shifting a 128-bit number by 128 is undefined, so the whole IPv6 space is handled apart.
    const Address blockEnd = bits == 128 ? ~Address(0) : first + ((Address(1) << bits) - 1);
    // Returns before adding 1, since a range that ends at the highest IPv6 address would wrap
    // round to zero.
    if (blockEnd >= last) return out;
    first = blockEnd + 1;
  }
}

LaneSetEntries laneSetEntries(const std::vector<LaneIpRange>& ranges) {
  LaneSetEntries entries;
  entries.ip = true;
  for (const LaneIpRange& range : ranges) {
    for (std::string& cidr : laneRangeCidrs(range)) {
      entries.engineBytes += cidr.size() + 32;
      entries.cidrs.push_back(std::move(cidr));
    }
  }
  return entries;
}

LaneSetEntries laneSetEntries(const std::vector<LaneRule>& rules) {
  LaneSetEntries entries;
  for (const LaneRule& rule : rules) {
    std::string ports;
    for (int port : rule.ports) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    // Indexed by LaneMatch, so the order must follow the enum's: exact, suffix, regex.
    static constexpr const char* kPrefixes[] = {"full:", "domain:", "regexp:"};
    std::string entry = kPrefixes[static_cast<std::size_t>(rule.match)] + rule.domain;
    // Must run before the entry is moved away. "full:dl.example.com" counts 19 + 32 = 51, while a
    // regex is charged 1024 on top of its text.
    entries.engineBytes += entry.size() + (rule.match == LaneMatch::regex ? 1024 : 32);
    entries.domainsByPorts[ports].push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zuv
