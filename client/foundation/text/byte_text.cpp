/*
 * Converts bytes to base64 or hex text and reads base64 back. Encoding picks one of two digit
 * strings; decoding picks one of three reverse tables, all built at compile time from those same
 * strings. The decoder checks length first, then the count of closing "=", then each character,
 * and the first check that fails decides the reason reported. No state is kept between calls.
 */
#include "client/foundation/text/byte_text.h"

#include <array>

namespace kq {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// With both flags set, "+" and "-" both map to 62, "/" and "_" both to 63. The first 62 digits are
// the same in both alphabets, so the second write leaves them unchanged.
constexpr DecodeTable makeTable(bool standard, bool url) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < 64; ++i) {
    if (standard) t[static_cast<std::uint8_t>(kStandard[i])] = static_cast<std::int8_t>(i);
    if (url) t[static_cast<std::uint8_t>(kUrl[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStandardTable = makeTable(true, false);
constexpr DecodeTable kUrlTable = makeTable(false, true);
constexpr DecodeTable kEitherTable = makeTable(true, true);

const DecodeTable& tableFor(Base64Alphabet alphabet) {
  switch (alphabet) {
    case Base64Alphabet::url: return kUrlTable;
    case Base64Alphabet::either: return kEitherTable;
    case Base64Alphabet::standard: break;
  }
  // Standard leaves the switch to end here, which also gives a result for a value outside the
  // enumerators.
  return kStandardTable;
}

// Lets a refusal be one return statement in the decoder; a null error pointer just drops the
// reason.
std::optional<std::vector<std::uint8_t>> fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return std::nullopt;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  const std::string_view digits = alphabet == Base64Alphabet::url ? kUrl : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // One or two bytes remain, filled up with zero bits: a single byte needs two digits and two
  // bytes need three, with "=" making up the group of four.
  if (const std::size_t rest = bytes.size() - i) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                                      std::string* error) {
  if (text.size() % 4 != 0) return fail(error, "Invalid length, must be multiple of four");
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // The offset is that of the first closing "=": "Zg======" has six of them in eight characters,
  // so it reports 2.
  if (padding > 2) return fail(error, "Invalid padding at offset " + std::to_string(text.size() - padding));
  const DecodeTable& table = tableFor(alphabet);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const int v = table[static_cast<std::uint8_t>(text[i])];
    if (v < 0) return fail(error, "Invalid character at offset " + std::to_string(i));  // also an inner "="
    // Old bits may run off the top of acc without harm, since at most six unread bits carry over
    // to the next digit. For "Zg==" the digits 25 and 32 make twelve bits: the upper eight give
    // 0x66, the other four are left unused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace kq
