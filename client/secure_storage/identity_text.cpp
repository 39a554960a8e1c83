/*
 * Validates identity texts and UUIDs and builds the byte-exact forms that are hashed or framed.
 * Text checks decode UTF-8 into code points after validating it; key sorting decodes the same way
 * and goes on to UTF-16 units. canonicalJson applies that key order at each level of nesting, and
 * the fingerprint hashes its output, so a change in ordering or number text changes fingerprints.
 */
#include "client/secure_storage/identity_text.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The code points of valid UTF-8 text.
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask 0x0F,
    // giving 2, then 0x82, then 0x20AC. Continuation bytes are neither checked nor bounds-tested,
    // hence the need for valid input.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::u16string utf16Units(std::string_view text) {
  std::u16string out;
  for (char32_t cp : codePoints(text)) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

// Decimal code points of Unicode white space, including 133 (next line) and 160 (no-break space).
// Zero-width space, 8203, is not among them.
bool isBlank(char32_t cp) {
  return (cp >= 9 && cp <= 13) || cp == 32 || cp == 133 || cp == 160 || cp == 5760 || (cp >= 8192 && cp <= 8202) ||
         cp == 8232 || cp == 8233 || cp == 8239 || cp == 8287 || cp == 12288;
}

}  // namespace

bool isIdentityText(std::string_view text, std::size_t maxBytes) {
  // Validity is tested before codePoints, which relies on it, and emptiness before front() and
  // back(), which need an element.
  if (text.empty() || text.size() > maxBytes || !isValidUtf8(text)) return false;
  const std::vector<char32_t> cps = codePoints(text);
  if (isBlank(cps.front()) || isBlank(cps.back())) return false;
  // Blanks inside the text are allowed unless they are control characters: "a b" passes, a tab
  // between the letters does not.
  return std::none_of(cps.begin(), cps.end(), [](char32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); });
}

void requireIdentityText(std::string_view text, std::size_t maxBytes, const char* field) {
  if (!isIdentityText(text, maxBytes)) throw ArgumentError(field);
}

// Tests the form only; the version and variant digits are not looked at, and upper-case hex is
// refused.
bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string newUuidV4() {
  Bytes b = CryptoService::randomBytes(16);
  // Sets the version and variant bits and keeps the rest random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// UTF-16 order differs from byte order above U+FFFF: U+1F600 starts with unit D83D and sorts
// before U+FF5E, though its UTF-8 bytes sort after.
std::vector<std::string> canonicalKeyOrder(const json& map) {
  std::vector<std::pair<std::u16string, std::string>> keyed;
  for (const auto& [key, value] : map.items()) keyed.emplace_back(utf16Units(key), key);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> keys;
  for (auto& [units, key] : keyed) keys.push_back(std::move(key));
  return keys;
}

std::string canonicalJson(const json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const std::string& key : canonicalKeyOrder(value)) {
      if (!first) out += ',';
      first = false;
      out += json(key).dump();
      out += ':';
      out += canonicalJson(value.at(key));
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      out += canonicalJson(value[i]);
    }
    return out + "]";
  }
  // Number forms survive: 1 and 1.0 give different texts, and so different fingerprints.
  return value.dump();
}

std::string canonicalJsonFingerprint(const json& value) {
  return hexEncode(CryptoService::sha256(std::string_view(canonicalJson(value))));
}

// The length keeps field borders unambiguous: "ab","c" and "a","bc" give different bytes. "abc"
// becomes 00 00 00 03 61 62 63.
void appendLengthPrefixed(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(text);
}

}  // namespace kq
