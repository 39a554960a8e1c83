#include "client/connection/records/latin1_text.h"

namespace kq {

std::optional<std::string> encodeLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // U+0080..U+00FF are the two-byte forms C2 80 .. C3 BF; every other sequence is out of range.
    if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
      const auto c = static_cast<unsigned char>(utf8[i + 1]);
      if ((c & 0xC0) == 0x80) {
        out.push_back(static_cast<char>(((b & 0x03) << 6) | (c & 0x3F)));
        i += 2;
        continue;
      }
    }
    return std::nullopt;
  }
  return out;
}

}  // namespace kq
