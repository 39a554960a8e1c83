#pragma once
// Latin-1 request text: the local proxy reads request lines and headers as single bytes.
#include <optional>
#include <string>
#include <string_view>

namespace kq {

// The text as Latin-1 bytes; none when it is not UTF-8 or holds a character above U+00FF.
std::optional<std::string> encodeLatin1(std::string_view utf8);

}  // namespace kq
