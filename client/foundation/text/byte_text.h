#pragma once
// The text forms of bytes: base64 (RFC 4648) with "=" padding in the standard or the URL-safe
// alphabet, and lower-case hex. Base64 decoding is strict: only the alphabet, a length that is a
// multiple of 4, at most two "=" and only at the end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// `either` accepts both alphabets, even mixed in one text (share links come in both); it encodes
// as `standard`.
enum class Base64Alphabet { standard, url, either };

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
// On failure `error`, when given, receives the reason: "Invalid length, must be multiple of four",
// "Invalid padding at offset N" or "Invalid character at offset N".
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      Base64Alphabet alphabet = Base64Alphabet::standard,
                                                      std::string* error = nullptr);

inline std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
  return base64Encode(bytes, Base64Alphabet::url);
}
inline std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
  return base64Decode(text, Base64Alphabet::url);
}

std::string hexEncode(std::span<const std::uint8_t> bytes);

}  // namespace kq
