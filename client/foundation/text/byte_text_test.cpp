/*
 * Checks the byte and text conversions against fixed strings, by round trips and by the exact
 * reason given for each refused text. The reasons are compared as whole strings, so rewording one
 * in the decoder fails here.
 */
#include "client/foundation/text/byte_text.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ByteText, Base64RoundTripsInBothAlphabets) {
  // The first three bytes split into the digits 62, 63, 62, 63, the only values on which the two
  // alphabets differ; the last two leave a group with one "=".
  const std::vector<std::uint8_t> awkward{0xFB, 0xFF, 0xBF, 0x00, 0x3E};
  EXPECT_EQ(base64Encode(awkward), "+/+/AD4=");
  EXPECT_EQ(base64Encode(awkward, Base64Alphabet::url), "-_-_AD4=");
  // Lengths 0 to 6 meet each remainder modulo three at least twice, so full groups and both kinds
  // of padding are covered, as is empty input.
  for (std::size_t n = 0; n < 7; ++n) {
    const auto bytes = bytesOf(std::string_view("foobar!").substr(0, n));
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url})
      EXPECT_EQ(base64Decode(base64Encode(bytes, alphabet), alphabet), bytes) << n;
  }
  EXPECT_EQ(base64Decode("+/-_AD4=", Base64Alphabet::either), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF, 0x00, 0x3E}))
      << "share links mix the alphabets";
}

TEST(ByteText, Base64RefusalsSayWhy) {
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    std::string_view reason;
  };
  // Some rows have more than one fault and so fix the order of the checks: "Zm===" has three "="
  // but is five characters long, so the length is reported.
  for (const Case& c : std::initializer_list<Case>{
           {"Zm9vYg=", Base64Alphabet::standard, "Invalid length, must be multiple of four"},
           {"Zm===", Base64Alphabet::standard, "Invalid length, must be multiple of four"},
           {"Zg======", Base64Alphabet::standard, "Invalid padding at offset 2"},
           {"Zm9=Yg==", Base64Alphabet::standard, "Invalid character at offset 3"},
           {"Zm9v Yg=", Base64Alphabet::standard, "Invalid character at offset 4"},
           {"-_-_AD4=", Base64Alphabet::standard, "Invalid character at offset 0"},
           {"+/+/AD4=", Base64Alphabet::url, "Invalid character at offset 0"},
       }) {
    std::string reason;
    EXPECT_FALSE(base64Decode(c.text, c.alphabet, &reason)) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
  // Empty text is a success with no bytes, distinct from the nullopt of a refusal.
  EXPECT_EQ(base64Decode(""), std::vector<std::uint8_t>{});
}

TEST(ByteText, HexIsLowerCase) {
  EXPECT_EQ(hexEncode(std::vector<std::uint8_t>{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
  EXPECT_EQ(hexEncode({}), "");
}

}  // namespace
}  // namespace kq
