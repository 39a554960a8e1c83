/*
 * Turns JSON text and loosely typed JSON values into plain C++ values, answering nullopt, a null
 * value or a null pointer where nothing usable is found. Text is scanned for nesting depth first
 * and only then parsed, and refusals from either step surface as FormatException. Lookups in a map
 * return references or pointers into the caller's document, so that document must outlive them.
 * Scalar conversions share one text form and one notion of blank, and the readers for flags,
 * integers and comma lists are built on these.
 */
#include "client/foundation/values/value_readers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Static, so a reference to it handed out by a failed lookup stays valid after the call.
const Json& nullJson() {
  static const Json kNull;
  return kNull;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 for a byte that starts none.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    cp = c & 0x1F, len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = c & 0x0F, len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp = c & 0x07, len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Length of the blank code point that ends at `end` (exclusive), or 0.
std::size_t blankEndingAt(std::string_view s, std::size_t end) {
  // Three bytes suffice because the highest blank, U+FEFF, encodes in three; a blank above U+FFFF
  // would need a fourth step. A lone continuation byte decodes to 0, so for a text ending in C2 A0
  // length 1 fails and length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t cp = 0;
    if (decodeAt(s, end - len, cp) == len) return isBlankCodePoint(cp) ? len : 0;
  }
  return 0;
}

// Reads an optionally signed decimal or 0x-prefixed integer, so "-0x10" gives -16. A stray
// character or a value outside int64 refuses the whole text, with no partial result.
std::optional<std::int64_t> parseIntLiteral(std::string_view text) {
  text = trimBlank(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // Magnitude in unsigned arithmetic so that the most negative value is reachable.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      digit = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so the product cannot wrap. With the positive limit
    // 9223372036854775807 and magnitude 922337203685477580, digit 7 passes, while digit 8 lowers
    // the quotient to 922337203685477579 and is refused.
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  // A magnitude of 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The library dumps non-finite numbers as null, so these get their own names before it is asked.
std::string doubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return Json(d).dump();
}

}  // namespace

bool isBlankCodePoint(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The result is a view into `text` and copies nothing, so it must not outlive those bytes.
// Trimming stops at a malformed byte, which stays in the result.
std::string_view trimBlank(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decodeAt(text, begin, cp);
    if (len == 0 || !isBlankCodePoint(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = blankEndingAt(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// Null becomes nullopt rather than the text "null". Lists and maps come back as their compact JSON
// text.
std::optional<std::string> toStringOrNull(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::nullopt;
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return doubleText(value.get<double>());
    default:
      return value.dump();
  }
}

// Strings are trimmed in place, which spares copying the untrimmed text; other types go through
// their text form first.
std::optional<std::string> nonEmptyTrimmedString(const Json& value) {
  if (value.is_string()) {
    const auto t = trimBlank(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  auto text = toStringOrNull(value);
  if (!text) return std::nullopt;
  const auto t = trimBlank(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Fractions of JSON numbers are cut toward zero, so -2.7 gives -2, but the string "2.5" is refused
// because its point is no digit. Booleans, null, lists and maps give nullopt.
std::optional<std::int64_t> toIntOrNull(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // 2^63 is exactly representable; anything at or above it (or not finite) has no int64 form.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string:
      return parseIntLiteral(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

const Json* asStringKeyedMap(const Json& value) { return value.is_object() ? &value : nullptr; }

std::optional<bool> parseLooseBool(const std::optional<std::string>& text) {
  // The longest accepted word, "false", has five characters, so longer texts are dismissed before
  // the copy. Blanks are not trimmed: " yes" matches nothing.
  if (!text || text->size() > 5) return std::nullopt;
  std::string lower = *text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// Works on the text form, so true and the number 1 both count as true, while 1.0 becomes "1.0" and
// gives nullopt.
std::optional<bool> parseLooseBool(const Json& value) { return parseLooseBool(toStringOrNull(value)); }

namespace {

// Fails on a list or map opened inside more than kMaxJsonDepth others. One pass over the bytes,
// strings skipped, before the parse: the parser's per-event callback would cost twice the parse.
void rejectDeepNesting(std::string_view text) {
  int open = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not miscounted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Tested before counting the new bracket: were the limit 3, four could be open at once and
      // the fifth would throw.
      if (open > kMaxJsonDepth) throw FormatException("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      ++open;
    } else if ((c == '}' || c == ']') && open > 0) {
      // A stray closer leaves the count at zero; unbalanced or mismatched brackets are left for
      // the parser to refuse.
      --open;
    }
  }
}

}  // namespace

Json decodeJson(std::string_view text) {
  rejectDeepNesting(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw FormatException(e.what());
  }
}

// A scalar adds no level and an empty list or map adds one. For [[1]] and `levels` 1, the inner
// list sits at depth 1, and 1 + 1 > 1 answers true.
bool nestsDeeperThan(const Json& value, int levels) {
  // Iterative, so the check itself is safe on any depth.
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > levels) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// A missing key, an explicit null and a `map` that is no map look alike to the caller, so lookups
// can be chained without checking each step.
const Json& valueAt(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullJson();
  const auto it = map.find(key);
  return it == map.end() ? nullJson() : *it;
}

// Key order is priority. Only null passes on to the next key; false, 0 and an empty string end the
// search.
const Json& firstNonNull(const Json& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& v = valueAt(map, key);
    if (!v.is_null()) return v;
  }
  return nullJson();
}

std::optional<std::string> optionalTextAt(const Json& map, std::initializer_list<std::string_view> keys,
                                          std::string_view document) {
  const Json& v = firstNonNull(map, keys);
  if (v.is_null()) return std::nullopt;
  // The first non-null value decides: if it is no string this throws, even when a later key holds
  // a text. The message names the first key, whichever one matched. An empty `keys` has already
  // returned above, so begin() is valid here.
  if (!v.is_string()) throw FormatException(std::string(document) + ": " + std::string(*keys.begin()) + " is not a text");
  return v.get<std::string>();
}

// Unlike firstNonNull, a value of another type does not end the search; it is passed over for the
// next key.
const Json* firstMap(const Json& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& v = valueAt(map, key);
    if (v.is_object()) return &v;
  }
  return nullptr;
}

// Strict where parseLooseBool is lenient: the string "true" and the number 1 do not set the flag.
bool isFlagSet(const Json& map, std::string_view key) {
  const Json& v = valueAt(map, key);
  return v.is_boolean() && v.get<bool>();
}

std::vector<std::string> splitTrimmedCommaList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A trailing comma leaves `start` equal to the size, which substr accepts as an empty part.
  // Empty parts are dropped, so "a, ,b," gives a and b.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const auto part = trimBlank(text.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// List entries are kept whole, so ["a,b"] stays one name, whereas the string "a,b" is split into
// two. Null and blank entries are skipped, and a result with no names is nullopt, never an empty
// vector.
std::optional<std::vector<std::string>> parseAlpnList(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& entry : value) {
      const auto text = toStringOrNull(entry);
      if (!text) continue;
      const auto t = trimBlank(*text);
      if (!t.empty()) out.emplace_back(t);
    }
  } else if (auto text = toStringOrNull(value)) {
    out = splitTrimmedCommaList(*text);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kq
