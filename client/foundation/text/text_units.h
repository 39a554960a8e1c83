#pragma once
// Counting and cutting UTF-8 text in the three units the system's texts are specified in:
// UTF-16 code units (plain "characters"), Unicode code points and UTF-8 bytes. One helper per unit,
// used everywhere, so that no length check or cut ever splits a character.
// Invalid UTF-8 is never rejected here: each byte that does not start a well-formed sequence counts
// as one code point (and one UTF-16 unit), as a replacement character would.
#include <cstddef>
#include <string>
#include <string_view>

namespace kq {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
bool isValidUtf8(std::string_view text);

std::size_t codePointLength(std::string_view text);
// The first n code points (never splits a sequence).
std::string truncateChars(std::string_view text, std::size_t n);

std::size_t utf16Length(std::string_view text);
// The longest prefix of at most n UTF-16 units; a character that needs a surrogate pair is
// dropped whole rather than split.
std::string truncateUtf16(std::string_view text, std::size_t n);

// A UTF-16 code unit below 32 or equal to 127. Such units are exactly the UTF-8 bytes below 32
// or equal to 127 (every other byte is part of a unit of 128 or more), so a text has one when
// one of its bytes is one.
constexpr bool isAsciiControl(char16_t unit) { return unit < 32 || unit == 127; }
bool hasAsciiControl(std::string_view text);

// The longest prefix of at most n bytes that ends on a character boundary.
std::string truncateBytes(std::string_view text, std::size_t n);

// The length of `text` without a multi-byte character cut short at its end (bytes read in
// pieces end wherever the piece ends); the rest belongs to the next piece.
std::size_t wholeUtf8PrefixLength(std::string_view text);

// Invalid sequences replaced by U+FFFD, so the result is always valid UTF-8.
std::string toValidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point; the caller has checked it is a scalar value (at most
// U+10FFFF, no surrogate).
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace kq
