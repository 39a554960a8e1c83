#pragma once
// UTF-8 texts to and from the NUL-terminated UTF-16 the Windows calls take, with the same rules as
// the registry values (invalid UTF-8 and unpaired surrogates become U+FFFD), so a text reads back
// as it was written whichever call carried it. Plain C++: the Linux build tests the calls too.
#include <cstddef>
#include <string>
#include <string_view>

namespace kq::win32 {

std::u16string toUtf16(std::string_view text);
std::string fromUtf16(const char16_t* text, std::size_t units);
// The units before the first 0 unit, at most `limit`; 0 for a null pointer.
std::size_t boundedUtf16Length(const char16_t* text, std::size_t limit);
// A NUL-terminated text; the empty text for a null pointer.
std::string fromUtf16(const char16_t* text);

}  // namespace kq::win32
