/*
 * Walks UTF-8 text one character at a time to measure, cut, check or repair it. A single decoder
 * judges whether a sequence is well formed; validation and repair ask it directly, while the
 * counting and cutting functions go through a step that turns a malformed byte into one unit of
 * one byte. Each step advances by at least one byte, so the loops end on any input. The functions
 * for a piece's incomplete end and for appending a code point work on the bits themselves.
 */
#include "client/foundation/text/text_units.h"

#include <cstdint>

namespace kq {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when it is malformed.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  // Char may be signed; without the cast, bytes from 0x80 up would be negative and pass the ASCII
  // test below.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t c = b(i);
  const std::size_t left = text.size() - i;
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by a lone continuation byte, by 0xC0 and 0xC1, and by 0xF5 and above.
  return 0;
}

// Bytes taken by the character at i (1 for a malformed byte) and its UTF-16 width.
struct Step {
  std::size_t bytes;
  std::size_t units;
};

Step stepAt(std::string_view text, std::size_t i) {
  std::size_t len = sequenceLength(text, i);
  if (len == 0) return {1, 1};
  // Only four-byte sequences encode code points above U+FFFF, which take a surrogate pair in
  // UTF-16.
  return {len, len == 4 ? 2u : 1u};
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t codePointLength(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += stepAt(text, i).bytes;
  return n;
}

std::string truncateChars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) i += stepAt(text, i).bytes;
  return std::string(text.substr(0, i));
}

std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    Step s = stepAt(text, i);
    n += s.units;
    i += s.bytes;
  }
  return n;
}

std::string truncateUtf16(std::string_view text, std::size_t n) {
  std::size_t i = 0, units = 0;
  while (i < text.size()) {
    Step s = stepAt(text, i);
    // Stops at the first character that does not fit, even if a later, narrower one would, so the
    // result stays a prefix. With three units used and n = 4, a four-byte character makes five and
    // is left out.
    if (units + s.units > n) break;
    units += s.units;
    i += s.bytes;
  }
  return std::string(text.substr(0, i));
}

std::string truncateBytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size()) {
    Step s = stepAt(text, i);
    if (i + s.bytes > n) break;
    i += s.bytes;
  }
  return std::string(text.substr(0, i));
}

std::size_t wholeUtf8PrefixLength(std::string_view text) {
  // An incomplete character has at most three bytes, so its lead byte must be among the last
  // three. For "a" followed by E4 B8, the second step back finds E4, which needs three bytes but
  // has two, so the result is 1.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    // Bytes from 0xF8 up start no sequence, so they count as complete and are not held back for a
    // next piece.
    const std::size_t need = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? text.size() - back : text.size();
  }
  return text.size();
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequenceLength(text, i);
    if (len == 0) {
      // One U+FFFD for each bad byte, not for each bad run, so the code point count stays the
      // same. The text can grow past the reserved size, as each replacement takes three bytes.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool hasAsciiControl(std::string_view text) {
  for (const char byte : text)
    if (isAsciiControl(static_cast<unsigned char>(byte))) return true;
  return false;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte holds the top bits and each following byte six more: U+00E9 gives 0xC0 | 3 =
    // C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kq
