/*
 * Turns the text forms of Linux desktop proxy settings into C++ values and back, and converts
 * bypass lists between forms. A settings listing is cut into raw value texts, which GVariantReader
 * can parse in one forward pass over a single position. KDE values take a separate path through
 * small string splitters. The bypass functions drop repeats ignoring ASCII case and keep the order
 * of first appearance. No call leaves state behind for the next one.
 */
#include "client/system_route/linux_proxy_values.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF are not valid code points, so they are
// refused before the cast. The upper limit matters because a \U escape can carry eight hex digits.
void appendScalar(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw FormatException("Invalid code point in GVariant text");
  appendUtf8(out, static_cast<char32_t>(cp));
}

// A reader for a single use: value() starts at position 0 and consumes the text once. text_ only
// borrows the caller's characters, while the returned value owns its strings and may outlive the
// input.
class GVariantReader {
 public:
  explicit GVariantReader(std::string_view text) : text_(text) {}

  GVariantValue value() {
    skipSpace();
    GVariantValue v;
    // The annotation is checked but not stored, so "@as []" and "[]" give equal values.
    if (consumeWord("@as")) {
      skipSpace();
      if (peek() != '[') throw FormatException("GVariant @as without a list");
    }
    // The prefix is dropped as well: "int32 8080" and "8080" both become the integer 8080.
    skipTypePrefix();
    const char c = peek();
    if (c == '\'' || c == '"') {
      v.kind = GVariantValue::Kind::string;
      v.text = quoted();
    } else if (c == '[') {
      v.kind = GVariantValue::Kind::stringList;
      ++pos_;
      skipSpace();
      // The empty list is handled before the loop, because the loop demands a string after "[" and
      // after each comma. For the same reason "['a',]" is an error.
      if (peek() == ']') {
        ++pos_;
      } else {
        while (true) {
          skipSpace();
          if (peek() != '\'' && peek() != '"') throw FormatException("GVariant list entry is not a string");
          v.list.push_back(quoted());
          skipSpace();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == ']') {
            ++pos_;
            break;
          }
          throw FormatException("GVariant list is not closed");
        }
      }
    } else if (consumeWord("true")) {
      v.kind = GVariantValue::Kind::boolean;
      v.flag = true;
    } else if (consumeWord("false")) {
      v.kind = GVariantValue::Kind::boolean;
      v.flag = false;
    } else {
      // Whatever is left must be a number; a bare word such as "manual" yields no digits and makes
      // integer() throw.
      v.kind = GVariantValue::Kind::integer;
      v.number = integer();
    }
    skipSpace();
    // The whole text must be used up, so "'a' trailing" is refused instead of being read as "a".
    if (pos_ != text_.size()) throw FormatException("Unexpected text after GVariant value");
    return v;
  }

 private:
  // Gives NUL at the end of the text, so callers can compare without a bounds check; none of them
  // looks for NUL.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  // Moves past the word only when the end of the text, a space or "[" follows it, so "trueish" is
  // not read as true while "@as['a']" works. On a mismatch pos_ stays where it was, which lets
  // callers try one word after another.
  bool consumeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    const std::size_t end = pos_ + word.size();
    if (end < text_.size() && !isSpace(text_[end]) && text_[end] != '[') return false;
    pos_ = end;
    return true;
  }
  void skipTypePrefix() {
    for (std::string_view prefix : {"int16", "uint16", "int32", "uint32", "int64", "uint64", "byte"}) {
      if (consumeWord(prefix)) {
        skipSpace();
        return;
      }
    }
  }
  std::int64_t integer() {
    const std::size_t start = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    std::string_view digits = text_.substr(start, pos_ - start);
    // from_chars accepts a minus sign but no plus sign, so a leading plus is cut off first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Catches no digits at all, a lone sign, and a number that does not fit 64 bits, such as
    // 99999999999999999999.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw FormatException("GVariant value is not a string, list, boolean or integer");
    return n;
  }
  // Reads exactly count hex digits. The length check comes first because from_chars gets a raw end
  // pointer. A character that is not hex stops it early, so end falls short of the expected place
  // and the escape is refused.
  std::uint32_t hexDigits(std::size_t count) {
    if (pos_ + count > text_.size()) throw FormatException("Short escape in GVariant string");
    std::uint32_t cp = 0;
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + count, cp, 16);
    if (ec != std::errc() || end != text_.data() + pos_ + count) throw FormatException("Bad escape in GVariant string");
    pos_ += count;
    return cp;
  }
  // The caller has already seen a quote at pos_. Only the same kind of quote closes the string, so
  // an apostrophe inside double quotes is kept as text.
  std::string quoted() {
    const char quote = text_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) throw FormatException("GVariant string is not closed");
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) throw FormatException("GVariant string is not closed");
      const char e = text_[pos_++];
      switch (e) {
        case '\\': case '\'': case '"': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'a': out += '\a'; break;
        case 'u': appendScalar(out, hexDigits(4)); break;
        case 'U': appendScalar(out, hexDigits(8)); break;
        default: throw FormatException("Bad escape in GVariant string");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool sameIgnoringCase(std::string_view a, std::string_view b) { return toLowerAscii(a) == toLowerAscii(b); }

// Writes out only on success, so the caller's value survives a failure. At most nine characters
// are taken, and 999999999 still fits an int. from_chars lets a minus sign through, hence the test
// for n < 0.
bool parseDecimal(std::string_view text, int& out, int max) {
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > max) return false;
  out = n;
  return true;
}

}  // namespace

GVariantValue parseGVariantText(std::string_view text) { return GVariantReader(text).value(); }

// Escapes the backslash, the single quote and the newline, so a value with a line break still
// gives one line of text. For example, it's becomes 'it\'s'.
std::string gvariantString(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string gvariantStringList(const std::vector<std::string>& values) {
  if (values.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += gvariantString(values[i]);
  }
  return out + "]";
}

// The first two spaces of a line separate schema, key and value; later spaces belong to the value.
// Values stay raw GVariant text, and a repeated key keeps its last value.
std::map<std::string, std::string> parseGsettingsListing(std::string_view output) {
  std::map<std::string, std::string> items;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (trimView(line).empty()) continue;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) throw FormatException("gsettings listing line without a value");
    items[std::string(line.substr(0, second))] = std::string(line.substr(second + 1));
  }
  return items;
}

ProxyEndpoint parseKioslaveProxy(std::string_view value) {
  std::string_view v = trimView(value);
  if (v.empty()) return {};
  // The scheme goes first, so that the colon in "://" cannot be taken for a port separator below.
  if (const std::size_t scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  ProxyEndpoint endpoint;
  std::string_view portText;
  // The space form is tried before the colon forms. With "[::1] 8080" the host still has its
  // brackets here; they come off after the branches.
  if (const std::size_t space = v.find_first_of(" \t"); space != std::string_view::npos) {
    endpoint.host = std::string(trimView(v.substr(0, space)));
    portText = trimView(v.substr(space + 1));
  } else if (!v.empty() && v.front() == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos) throw FormatException("Unclosed IPv6 host in KDE proxy value");
    endpoint.host = std::string(v.substr(1, close - 1));
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw FormatException("Unexpected text after KDE proxy host");
      portText = rest.substr(1);
    }
  } else if (const std::size_t colon = v.rfind(':'); colon != std::string_view::npos && v.find(':') == colon) {
    // Reached only with a single colon. An address such as fe80::1 has several, so it falls
    // through to the last branch and is kept whole, without a port.
    endpoint.host = std::string(v.substr(0, colon));
    portText = v.substr(colon + 1);
  } else {
    endpoint.host = std::string(v);
  }
  if (!endpoint.host.empty() && endpoint.host.front() == '[' && endpoint.host.back() == ']')
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  // A missing port leaves endpoint.port at 0, while 70000, -1 or a word throws.
  if (!portText.empty() && !parseDecimal(portText, endpoint.port, 65535))
    throw FormatException("KDE proxy port is not a number between 0 and 65535");
  return endpoint;
}

std::vector<std::string> splitKdeList(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size, so the piece after a final comma is still looked at; it is empty and
  // dropped. The last piece sets start to size + 1, which ends the loop.
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string entry = trimmed(value.substr(start, end - start));
    if (!entry.empty()) out.push_back(entry);
    start = end + 1;
  }
  return out;
}

std::string joinKdeList(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = toLowerAscii(trimView(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // Dotted IPv4 in 127.0.0.0/8: four decimal parts, each up to 255.
  int parts[4];
  std::string_view rest = h;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    // The first three parts need a dot after them and the fourth takes all that is left. "127.0.0"
    // fails at its third part, and "127.0.0.1.5" fails because "1.5" is not a number. The length
    // limit refuses padded parts such as "0001".
    if ((i < 3 && dot == std::string_view::npos) || !parseDecimal(part, parts[i], 255) || part.size() > 3) return false;
    if (i < 3) rest.remove_prefix(dot + 1);
  }
  return parts[0] == 127;
}

std::vector<std::string> linuxBypassFromDefaults(const std::vector<std::string>& defaults) {
  static const std::map<std::string, std::string> kRanges = {
      {"127.*", "127.0.0.0/8"},       {"10.*", "10.0.0.0/8"},         {"192.168.*", "192.168.0.0/16"},
      {"169.254.*", "169.254.0.0/16"}, {"100.64.*", "100.64.0.0/10"}};
  std::vector<std::string> out;
  auto add = [&out](const std::string& entry) {
    for (const auto& e : out)
      if (sameIgnoringCase(e, entry)) return;
    out.push_back(entry);
  };
  for (const std::string& raw : defaults) {
    const std::string entry = trimmed(raw);
    if (entry.empty() || entry == "<local>") continue;
    if (const auto range = kRanges.find(entry); range != kRanges.end()) {
      add(range->second);
      if (entry == "127.*") add("::1");
      continue;
    }
    int second = 0;
    // Picks out 172.16.* to 172.31.*. "172.20.*" has 8 characters, so the 2 from index 4 give
    // "20". All sixteen map to one range, which add() keeps once.
    if (entry.rfind("172.", 0) == 0 && entry.size() > 6 && entry.substr(entry.size() - 2) == ".*" &&
        parseDecimal(std::string_view(entry).substr(4, entry.size() - 6), second, 255) && second >= 16 && second <= 31) {
      add("172.16.0.0/12");
      continue;
    }
    add(entry);
  }
  // Lists the IPv6 loopback even when the defaults have no "127.*"; add() ignores it if it is
  // already there.
  add("::1");
  return out;
}

std::vector<std::string> mergeLinuxBypass(const std::vector<std::string>& user, const std::vector<std::string>& owned) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view raw) {
    const std::string entry = trimmed(raw);
    if (entry.empty()) return;
    for (const auto& e : out)
      if (sameIgnoringCase(e, entry)) return;
    out.push_back(entry);
  };
  // The user's entries go in first, so their spelling wins: after a user's "LOCALHOST", an owned
  // "localhost" is not added.
  for (const auto& e : user) add(e);
  for (const auto& e : owned) add(e);
  return out;
}

std::vector<std::string> stripLinuxOwnedBypass(const std::vector<std::string>& live,
                                               const std::vector<std::string>& owned) {
  std::set<std::string> ownedSet;
  for (const auto& e : owned) ownedSet.insert(toLowerAscii(trimView(e)));
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (const auto& raw : live) {
    const std::string entry = trimmed(raw);
    const std::string folded = toLowerAscii(entry);
    // insert() reports a repeat by returning false. It runs only for entries that are neither
    // empty nor owned.
    if (entry.empty() || ownedSet.count(folded) || !kept.insert(folded).second) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace kq
