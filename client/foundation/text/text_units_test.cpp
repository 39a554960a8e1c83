/*
 * Checks counting, cutting, validation and control detection on text that mixes characters of one
 * to four bytes, and some of the helpers for trimming and case. Expected strings are spelled as
 * byte escapes, so the results do not depend on the source file's encoding. Most tests are tables
 * whose failure message shows the input.
 */
#include "client/foundation/text/text_units.h"

#include <gtest/gtest.h>

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

// "a", "é" (2 bytes), "中" (3 bytes), "😀" (4 bytes, a surrogate pair in UTF-16)
const std::string kMixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";

// The mixed text has four code points but five UTF-16 units, as its last character needs two. The
// truncated E4 B8 counts as two, one for each byte, not as one broken character.
TEST(TextUnits, LengthsCountEachUnit) {
  struct Case {
    std::string text;
    std::size_t codePoints, utf16;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {kMixed, 4, 5},
      {"\xFF\xFE", 2, 2},              // stray bytes count one each
      {"\xE4\xB8", 2, 2},              // truncated sequence
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePointLength(c.text), c.codePoints) << c.text;
    EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
  }
}

// One n is applied in all three units. At n = 4 the code point cut keeps all the text, the UTF-16
// cut drops the last character, and the byte cut stops after three bytes because the next
// character would reach six.
TEST(TextUnits, CutsNeverSplitACharacter) {
  struct Case {
    std::size_t n;
    std::string chars, utf16, bytes;
  } cases[] = {
      {0, "", "", ""},
      {1, "a", "a", "a"},
      {2, "a\xC3\xA9", "a\xC3\xA9", "a"},
      {3, "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9"},
      // four UTF-16 units would end inside the emoji's surrogate pair: the emoji is dropped whole
      {4, kMixed, "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9"},
      {5, kMixed, kMixed, "a\xC3\xA9"},
      {6, kMixed, kMixed, "a\xC3\xA9\xE4\xB8\xAD"},
      {10, kMixed, kMixed, kMixed},
      {99, kMixed, kMixed, kMixed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateChars(kMixed, c.n), c.chars) << c.n;
    EXPECT_EQ(truncateUtf16(kMixed, c.n), c.utf16) << c.n;
    EXPECT_EQ(truncateBytes(kMixed, c.n), c.bytes) << c.n;
  }
}

TEST(TextUnits, AnIncompleteLastCharacterIsLeftForTheNextPiece) {
  const std::string whole = kMixed;
  // Cuts the ten bytes at every place. What the function keeps of a piece must be as long as the
  // longest whole-character prefix of the full text within that cut, so the two functions are
  // checked against each other.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    const std::string piece = whole.substr(0, cut);
    EXPECT_EQ(wholeUtf8PrefixLength(piece), truncateBytes(whole, cut).size()) << cut;
  }
  EXPECT_EQ(wholeUtf8PrefixLength("ab\xFF"), 3u) << "a stray byte is not held back";
}

TEST(TextUnits, StrictUtf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {kMixed, true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // truncated
      {"\x80", false},              // lone continuation
      {"abc\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  // The literal is split because a hex escape takes in every hex digit after it: written together,
  // "b" would become part of the escape.
  EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // None of these five bytes starts a well-formed sequence, so each is replaced by itself and the
  // result must pass the strict check.
  EXPECT_TRUE(isValidUtf8(toValidUtf8("\xC0\xAF\xED\xA0\x80")));
}

TEST(TextUnits, AsciiControlUnits) {
  struct Unit {
    char16_t unit;
    bool control;
  };
  for (const Unit& c : {Unit{0, true}, Unit{9, true}, Unit{31, true}, Unit{32, false}, Unit{126, false},
                        Unit{127, true}, Unit{128, false}, Unit{0x4E2D, false}})
    EXPECT_EQ(isAsciiControl(c.unit), c.control) << int(c.unit);
  struct Text {
    std::string text;
    bool control;
  };
  // C2 80 is U+0080, a control character outside ASCII, and so is not reported. The text with a
  // zero byte is given its length, as it would otherwise end at that byte.
  for (const Text& c : {Text{"order-42", false}, Text{"a\tb", true}, Text{"x\x7F", true}, Text{"\xE4\xB8\xAD", false},
                        Text{"\xC2\x80", false}, Text{std::string("a\0b", 3), true}, Text{"", false}})
    EXPECT_EQ(hasAsciiControl(c.text), c.control) << testing::PrintToString(c.text);
}

TEST(Strings, TrimCaseAndWhitespace) {
  // Blanks of both kinds are mixed at each end, so trimming has to go on after each one it
  // removes; the space between "x" and "y" stays.
  EXPECT_EQ(trimmed(" \t\xE3\x80\x80x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(trimmed("   "), "");
  EXPECT_EQ(toLowerAscii("AbC\xC3\x89"), "abc\xC3\x89");  // non-ASCII bytes untouched
  EXPECT_EQ(collapseWhitespace("a  \t b\n\nc", "-"), "a-b-c");
  EXPECT_TRUE(containsAny("connection reset by peer", {"timeout", "reset by"}));
  EXPECT_FALSE(containsAny("", {"x"}));
}

}  // namespace
}  // namespace kq
