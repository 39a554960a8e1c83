#include "client/foundation/values/json_document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Printable ASCII without a quote or a backslash: text the library copies unchanged both ways (as
// it does well-formed UTF-8).
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

// The bytes of numbers and literals, the tokens handed to the library whole.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> token{};
  for (const char byte : std::string_view("0123456789+-.eEtrufalsn")) token[static_cast<unsigned char>(byte)] = true;
  return token;
}();

// Eight bytes at a time while none of them ends the run: the envelopes' texts run to megabytes.
const char* skipPlain(const char* at, const char* end) {
#if defined(__SSE2__)
  // Sixteen at a time where the processor has it: a signed compare below 0x20 also catches 0x80 and up.
  const __m128i below = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(bytes, below),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(stops) != 0) break;
    at += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto hasByteBelow = [](std::uint64_t word, std::uint64_t below) { return (word - kOnes * below) & ~word & kHighs; };
  auto hasByte = [&](std::uint64_t word, char byte) { return hasByteBelow(word ^ (kOnes * static_cast<unsigned char>(byte)), 1); };
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if ((word & kHighs) | hasByteBelow(word, 0x20) | hasByte(word, '"') | hasByte(word, '\\')) break;
    at += 8;
  }
  while (at != end && kPlainByte[static_cast<unsigned char>(*at)]) ++at;
  return at;
}

// The length of the well-formed UTF-8 sequence at `at` (the forms the library's lexer accepts: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceAt(const char* at, const char* end) {
  const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(at[i]); };
  const auto in = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) { return i < end - at && byte(i) >= lo && byte(i) <= hi; };
  const unsigned lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Past plain bytes and well-formed UTF-8, which the library also copies unchanged both ways.
const char* skipPlainOrUtf8(const char* at, const char* end) {
  for (;;) {
    at = skipPlain(at, end);
    // A run of multi-byte characters, as texts in most scripts are.
    while (at != end && static_cast<unsigned char>(*at) >= 0x80) {
      const std::size_t length = utf8SequenceAt(at, end);
      if (length == 0) return at;
      at += length;
    }
    if (at == end || !kPlainByte[static_cast<unsigned char>(*at)]) return at;
  }
}

bool isPlainText(std::string_view text) {
  return skipPlainOrUtf8(text.data(), text.data() + text.size()) == text.data() + text.size();
}

std::string libraryText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void appendText(std::string& out, const std::string& text) {
  if (isPlainText(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    out.append(libraryText(Json(text)));
  }
}

// Recursion is bounded: decoded documents nest at most kMaxJsonDepth levels.
void appendCompact(std::string& out, const Json& value) {
  if (value.is_object()) {
    out.push_back('{');
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out.push_back(',');
      appendText(out, it.key());
      out.push_back(':');
      appendCompact(out, it.value());
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out.push_back(',');
      appendCompact(out, *it);
    }
    out.push_back(']');
  } else if (value.is_string()) {
    appendText(out, value.get_ref<const std::string&>());
  } else {
    out.append(libraryText(value));
  }
}

std::size_t textSize(const std::string& text) {
  return isPlainText(text) ? text.size() + 2 : libraryText(Json(text)).size();
}

std::size_t digitsOf(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// appendCompact's length, counted as it would write.
std::size_t compactSize(const Json& value) {
  if (value.is_object()) {
    std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
    for (auto it = value.begin(); it != value.end(); ++it) size += textSize(it.key()) + 1 + compactSize(it.value());
    return size;
  }
  if (value.is_array()) {
    std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
    for (const Json& item : value) size += compactSize(item);
    return size;
  }
  if (value.is_string()) return textSize(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) return digitsOf(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n < 0 ? 1 + digitsOf(0 - static_cast<std::uint64_t>(n)) : digitsOf(static_cast<std::uint64_t>(n));
  }
  return libraryText(value).size();
}

}  // namespace

namespace {

// A recursive reader that takes plain texts in one copy and hands every other token (numbers,
// texts with escapes or non-ASCII bytes) to the library, so it accepts and yields exactly what
// the library's parser does; like decodeJson it refuses lists and maps nested deeper than
// kMaxJsonDepth, which also bounds its own recursion. A value is read into one that already
// holds storage where it can: a streamed list's elements, mostly of one shape, reuse the same
// keys, texts and lists from one element to the next. Over a source it holds a window of the
// text that keeps the token being read whole.
class PlainTextReader {
 public:
  PlainTextReader(std::string_view text, const JsonListStream* lists)
      : at_(text.data()), end_(text.data() + text.size()), lists_(lists) {
    skipByteOrderMark();
  }

  explicit PlainTextReader(const JsonTextSource& source) : source_(&source), window_(kPiece, '\0') {
    at_ = end_ = window_.data();
    while (end_ - at_ < 3 && more()) {
    }
    skipByteOrderMark();
  }

  Json document() {
    Json value;
    readValueInto(value);
    skipBlank();
    if (at_ != end_) fail("unexpected content after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) const { throw FormatException(std::string("JSON parse error: ") + what); }

  static constexpr std::size_t kPiece = 64 * 1024;

  void skipByteOrderMark() {
    if (std::string_view(at_, static_cast<std::size_t>(end_ - at_)).starts_with("\xEF\xBB\xBF")) at_ += 3;  // as the library does
  }

  // The source's next piece after the unread bytes, the token begun at keep_ kept whole (the
  // window doubles while one outgrows it). False at the end, and always for a text in memory.
  bool more() {
    if (!source_) return false;
    const char* from = keep_ ? keep_ : at_;
    const auto kept = static_cast<std::size_t>(end_ - from);
    const auto atOffset = static_cast<std::size_t>(at_ - from);
    if (from != window_.data()) std::memmove(window_.data(), from, kept);
    if (window_.size() - kept < kPiece) window_.resize(std::max(window_.size() * 2, kept + kPiece));
    char* base = window_.data();
    const std::size_t got = (*source_)(base + kept, window_.size() - kept);
    if (keep_) keep_ = base;
    at_ = base + atOffset;
    end_ = base + kept + got;
    return got > 0;
  }

  void skipBlank() {
    do {
      while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    } while (at_ == end_ && more());
  }

  bool take(char c) {
    skipBlank();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  static Json library(const char* from, const char* to) {
    try {
      return Json::parse(from, to);
    } catch (const Json::exception& e) {
      throw FormatException(e.what());
    }
  }

  // The literals and integers of up to 18 digits, typed as the library types them (unsigned when
  // not negative); every other token, refusals included, is the library's.
  static std::optional<Json> simpleToken(std::string_view token) {
    if (token == "true") return Json(true);
    if (token == "false") return Json(false);
    if (token == "null") return Json(nullptr);
    const bool negative = token.starts_with('-');
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (negative) return Json(-static_cast<std::int64_t>(value));
    return Json(value);
  }

  template <typename List>
  List& scratch(std::deque<List>& lists) {
    const auto depth = static_cast<std::size_t>(depth_);
    if (lists.size() <= depth) lists.resize(depth + 1);  // appending keeps the others in place
    return lists[depth];
  }

  // A text's characters: a view of the input when plain (until more() is next called), else the
  // library's decoding held in `decoded` (until the next escaped text is read into it).
  std::string_view readText(std::string& decoded) {
    keep_ = at_++;
    const char* stop = skipPlainOrUtf8(at_, end_);
    while (stop == end_) {
      at_ = end_;
      const bool read = more();  // moves the window: `stop` is taken again from it
      stop = read ? skipPlainOrUtf8(at_, end_) : end_;
      if (!read) break;
    }
    if (stop != end_ && *stop == '"') {
      const std::string_view text(keep_ + 1, static_cast<std::size_t>(stop - keep_ - 1));
      at_ = stop + 1;
      keep_ = nullptr;
      return text;
    }
    // Escapes or other bytes: find the closing quote and let the library decode the token.
    for (at_ = stop;; ++at_) {
      if (at_ == end_ && !more()) fail("unterminated text");
      if (*at_ == '"') break;
      if (*at_ == '\\' && ++at_ == end_ && !more()) fail("unterminated text");
    }
    ++at_;
    decoded = library(keep_, at_).get<std::string>();
    keep_ = nullptr;
    return decoded;
  }

  void readValueInto(Json& target) {
    skipBlank();
    if (at_ == end_) fail("unexpected end of input");
    if ((*at_ == '{' || *at_ == '[') && depth_ > kMaxJsonDepth) {
      throw FormatException("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    switch (*at_) {
      case '{': return readObjectInto(target);
      case '[': return readListInto(target);
      case '"': {
        const std::string_view text = readText(decoded_);
        if (target.is_string()) {
          target.get_ref<std::string&>().assign(text);
        } else {
          target = std::string(text);
        }
        return;
      }
      default: {
        keep_ = at_;
        do {
          while (at_ != end_ && kTokenByte[static_cast<unsigned char>(*at_)]) ++at_;
        } while (at_ == end_ && more());
        const char* from = std::exchange(keep_, nullptr);
        if (from == at_) fail("unexpected character");
        if (std::optional<Json> simple = simpleToken(std::string_view(from, static_cast<std::size_t>(at_ - from)))) {
          target = *std::move(simple);
        } else {
          target = library(from, at_);
        }
        return;
      }
    }
  }

  void readObjectInto(Json& target) {
    ++at_;
    const Nested nested(depth_);
    const bool topLevel = depth_ == 1;
    if (!target.is_object()) target = Json::object();
    Json::object_t& map = target.get_ref<Json::object_t&>();
    // The old members are read into in place while the text names them in their order; the rest
    // gather in this depth's scratch list, so the map grows once, at its end.
    std::size_t kept = 0;
    std::vector<std::pair<std::string, Json>>& members = scratch(members_);
    members.clear();
    if (!take('}')) {
      do {
        skipBlank();
        if (at_ == end_ || *at_ != '"') fail("expected a key");
        // A copy: finding the colon may read on past the text's window.
        key_.assign(readText(decoded_));
        const std::string& key = key_;
        if (!take(':')) fail("expected ':'");
        const auto keptEnd = map.begin() + static_cast<std::ptrdiff_t>(kept);
        std::pair<const std::string*, Json*> slot;
        if (members.empty() && keptEnd != map.end() && keptEnd->first == key) {
          slot = {&keptEnd->first, &keptEnd->second};
          ++kept;
        } else if (auto same = std::find_if(map.begin(), keptEnd, [&](const auto& member) { return member.first == key; });
                   same != keptEnd) {
          slot = {&same->first, &same->second};  // a repeated key keeps its first place, takes the last value
        } else if (auto again = std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
                   again != members.end()) {
          slot = {&again->first, &again->second};
        } else {
          members.emplace_back(key, Json());
          slot = {&members.back().first, &members.back().second};
        }
        skipBlank();
        if (topLevel && lists_ && at_ != end_ && *at_ == '[' && lists_->streams(*slot.first)) {
          streamList(*slot.first);
          *slot.second = Json::array();
        } else {
          readValueInto(*slot.second);
        }
      } while (take(','));
      if (!take('}')) fail("expected ',' or '}'");
    }
    while (map.size() > kept) map.pop_back();
    map.reserve(kept + members.size());
    for (auto& [key, value] : members) map.emplace_back(std::move(key), std::move(value));
    members.clear();
  }

  void readListInto(Json& target) {
    ++at_;
    const Nested nested(depth_);
    if (!target.is_array()) target = Json::array();
    Json::array_t& list = target.get_ref<Json::array_t&>();
    std::size_t kept = 0;
    std::vector<Json>& items = scratch(items_);
    items.clear();
    if (!take(']')) {
      do {
        if (kept < list.size()) {
          readValueInto(list[kept++]);
        } else {
          readValueInto(items.emplace_back());
        }
      } while (take(','));
      if (!take(']')) fail("expected ',' or ']'");
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    list.reserve(kept + items.size());
    std::move(items.begin(), items.end(), std::back_inserter(list));
    items.clear();
  }

  // The list of a streamed member: each element is read into the same value and handed over.
  void streamList(const std::string& key) {
    ++at_;
    const Nested nested(depth_);
    if (take(']')) return;
    do {
      readValueInto(element_);
      lists_->element(key, element_);
    } while (take(','));
    if (!take(']')) fail("expected ',' or ']'");
  }

  struct Nested {
    explicit Nested(int& depth) : depth_(++depth) {}
    ~Nested() { --depth_; }
    int& depth_;
  };

  const char* at_ = nullptr;
  const char* end_ = nullptr;
  const JsonListStream* lists_ = nullptr;
  const JsonTextSource* source_ = nullptr;
  std::string window_;
  const char* keep_ = nullptr;  // where the token being read began
  int depth_ = 0;
  std::string key_;
  std::string decoded_;
  Json element_;
  // One scratch list per depth (a deque, so a deeper level never moves a shallower one's).
  std::deque<std::vector<std::pair<std::string, Json>>> members_;
  std::deque<std::vector<Json>> items_;
};

}  // namespace

Json decodeJsonDocument(std::string_view text) { return PlainTextReader(text, nullptr).document(); }

Json decodeJsonDocument(std::string_view text, const JsonListStream& lists) { return PlainTextReader(text, &lists).document(); }

Json decodeJsonDocument(const JsonTextSource& source) { return PlainTextReader(source).document(); }

void appendJsonCompact(std::string& out, const Json& value) { appendCompact(out, value); }

std::size_t encodedJsonSize(const Json& value) { return compactSize(value); }

std::string encodeJsonCompact(const Json& value) {
  std::string out;
  appendCompact(out, value);
  return out;
}

}  // namespace kq
