/*
 * Converts between UTF-8 and UTF-16 units by way of the little-endian bytes that the registry
 * values use, so both share one set of conversion rules.
 */
#include "client/system_route/win32/utf16_text.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "client/system_route/windows/registry_value_state.h"

namespace kq::win32 {

std::u16string toUtf16(std::string_view text) {
  const std::vector<std::uint8_t> bytes = utf8ToUtf16LeWithNul(text);
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // The low byte comes first: 0x2d, 0x4e becomes 0x4e2d. Testing i + 1 keeps the second read
  // inside the vector.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  // Drops a single final zero unit, the terminator, since std::u16string keeps its own.
  if (!out.empty() && out.back() == u'\0') out.pop_back();
  return out;
}

std::string fromUtf16(const char16_t* text, std::size_t units) {
  if (text == nullptr || units == 0) return {};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units * 2);
  for (std::size_t i = 0; i < units; ++i) {
    // The reverse split: 0x4e2d becomes 0x2d, 0x4e.
    bytes.push_back(static_cast<std::uint8_t>(text[i] & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(text[i] >> 8));
  }
  return utf16LeToUtf8(bytes.data(), units);
}

std::size_t boundedUtf16Length(const char16_t* text, std::size_t limit) {
  if (text == nullptr) return 0;
  std::size_t length = 0;
  while (length < limit && text[length] != u'\0') ++length;
  return length;
}

std::string fromUtf16(const char16_t* text) {
  return fromUtf16(text, boundedUtf16Length(text, std::numeric_limits<std::size_t>::max()));
}

}  // namespace kq::win32
