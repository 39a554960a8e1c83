/*
 * Checks sealed lines from both sides: texts of several kinds must come back unchanged in the
 * expected line format, and lines damaged in one place at a time must not open. Further tests
 * cover the random byte helper and the url-safe base64 coding that the line format rests on. Keys
 * are 32 equal bytes, so a different fill value is a different key.
 */
#include "client/foundation/log/sealed_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"

namespace kq {
namespace {

std::vector<std::uint8_t> key(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// "kqlog1.<16 url-safe base64 characters>.<url-safe base64>". Checked by hand: std::regex recurses
// once per character and overflows the stack on a long line.
bool hasLineShape(std::string_view line) {
  auto urlSafe = [](std::string_view part, bool padding) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [padding](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || (padding && c == '=');
    });
  };
  constexpr std::string_view prefix = "kqlog1.";
  // The prefix takes 7 characters and the nonce 16, so the second dot is at index 23. Twelve bytes
  // encode to 16 characters without padding, hence no "=" is allowed in that part.
  if (!line.starts_with(prefix) || line.size() < prefix.size() + 17 || line[prefix.size() + 16] != '.') return false;
  return urlSafe(line.substr(prefix.size(), 16), false) && urlSafe(line.substr(prefix.size() + 17), true);
}

TEST(SealedLine, RoundTripsAndHasTheLineFormat) {
  for (std::string text : {std::string(), std::string("[2026-01-01T00:00:00.000Z] [Tag] hello"),
                           std::string("中文 \xF0\x9F\x98\x80 \n\t"), std::string(5000, 'x')}) {
    auto line = sealLogLine(text, key(7));
    EXPECT_TRUE(hasLineShape(line)) << line;
    EXPECT_EQ(openSealedLogLine(line, key(7)), text);
    auto box = base64UrlDecode(line.substr(line.rfind('.') + 1));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), text.size() + 16);  // the tag is there even for an empty text
  }
  EXPECT_NE(sealLogLine("same", key(1)), sealLogLine("same", key(1)));  // fresh nonce per line
}

TEST(SealedLine, WrongKeyOrAlteredLineDoesNotOpen) {
  const std::string line = sealLogLine("secret text", key(3));
  // Puts in a different character that is still valid base64, so decoding succeeds and the tag
  // check has to catch the change.
  auto flip = [&](std::size_t at) {
    std::string t = line;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // Start of the box. Indexes 0 to 6 hold the marker and its dot, so flip(8) below lands inside
  // the nonce.
  const std::size_t boxAt = line.rfind('.') + 1;
  struct Case {
    std::string name, line;
  } cases[] = {
      {"ciphertext", flip(boxAt + 1)},
      {"nonce", flip(8)},
      {"marker", "kqlog2" + line.substr(6)},
      {"extra part", line + ".AAAA"},
      {"missing part", line.substr(0, boxAt - 1)},
      {"bad base64", line.substr(0, boxAt) + "!!!!"},
      {"short nonce", "kqlog1.AAAA." + line.substr(boxAt)},
      {"box shorter than a tag", line.substr(0, boxAt) + "AAAA"},
      {"empty", ""},
  };
  // "AAAA" decodes to three bytes: too few for a 12-byte nonce and too few for a 16-byte tag, so
  // those cases fail on length.
  for (const auto& c : cases) EXPECT_EQ(openSealedLogLine(c.line, key(3)), std::nullopt) << c.name;
  EXPECT_EQ(openSealedLogLine(line, key(4)), std::nullopt);
  // A key of the wrong length gives nothing when opening but throws when sealing.
  EXPECT_EQ(openSealedLogLine(line, std::vector<std::uint8_t>(16, 3)), std::nullopt);
  EXPECT_THROW(sealLogLine("x", std::vector<std::uint8_t>(31, 0)), ArgumentError);
}

TEST(SealedLine, SecureRandomBytes) {
  EXPECT_TRUE(secureRandomBytes(0).empty());
  auto a = secureRandomBytes(32), b = secureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Base64Url, EncodesWithPaddingAndDecodesStrictly) {
  struct Case {
    // The bytes FB FF split into the values 62, 63 and 60, so this one case covers both url-safe
    // characters and the padding.
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64UrlEncode(raw), c.text);
    EXPECT_EQ(base64UrlDecode(c.text), raw);
  }
  // Covers missing and excess padding, the standard alphabet's + and /, data after padding,
  // padding in the middle and a trailing line feed.
  for (std::string bad : {"Zg", "Zg=", "+/8=", "Z===", "Zg==Zg==", "Zm=v", "Zg==\n"})
    EXPECT_EQ(base64UrlDecode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kq
