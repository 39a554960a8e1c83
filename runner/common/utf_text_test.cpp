/*
 * Pins down which byte strings count as UTF-8 and how UTF-16 is converted, with rejected input
 * giving an empty string in both directions.
 */
#include "runner/common/utf_text.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(UtfText, StrictUtf8Arguments) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"", true},
      {"kindelvar://login?token=abc", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},          // CJK
      {"\xF0\x9F\x98\x80", true},                  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},                  // U+10FFFF
      {"\xC3", false},                             // truncated
      {"\xC0\xAF", false},                         // overlong
      {"\xE0\x80\xAF", false},                     // overlong
      {"\xED\xA0\x80", false},                     // encoded surrogate
      {"\xF4\x90\x80\x80", false},                 // past U+10FFFF
      {"\x80", false},                             // lone continuation
      {"a\xFF", false},
  };
  // An empty argument and a rejected one both come back as "", so the validity check is what tells
  // the two apart.
  for (const auto& [bytes, valid] : table) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(isValidUtf8(bytes), valid);
    EXPECT_EQ(argumentFromBytes(bytes), valid ? bytes : std::string());
  }
}

TEST(UtfText, Utf16ToUtf8) {
  // The valid rows reach all four encoded lengths, from one byte for ASCII to four for U+1F600.
  // Lone surrogates are built from char16_t values because a string literal cannot name them with
  // an escape.
  const std::vector<std::pair<std::u16string, std::string>> table = {
      {u"", ""},
      {u"bramo", "bramo"},
      {u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t{0xD83D}), ""},                 // unpaired high surrogate
      {u"a" + std::u16string(1, char16_t{0xDE00}) + u"b", ""},   // unpaired low surrogate
      {std::u16string{char16_t{0xD83D}, u'x'}, ""},              // high surrogate without its pair
  };
  for (const auto& [in, out] : table) EXPECT_EQ(utf8FromUtf16(in), out);
}

}  // namespace
}  // namespace kq
