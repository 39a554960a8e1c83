#pragma once
// SHA-256 of bytes as 64 lower-case hexadecimal digits. Safe on any thread.
#include <string>
#include <string_view>

namespace kq {

std::string sha256Hex(std::string_view bytes);

}  // namespace kq
