#pragma once
// Base64url (RFC 4648 section 5 alphabet) with "=" padding, as the sealed lines use it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// Strict: only the url alphabet, a length that is a multiple of 4, padding only at the end.
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

}  // namespace kq
