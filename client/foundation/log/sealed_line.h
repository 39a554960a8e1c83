#pragma once
// Sealed text lines: "kqlog1" "." base64url(12-byte nonce) "." base64url(AES-256-GCM ciphertext
// followed by its 16-byte tag), no associated data, each line with a fresh nonce so it opens on
// its own. The logger, the error journal and the diagnostic ring log each seal with their own key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::string_view kSealedLineMarker = "kqlog1";

// n bytes from the cryptographic random generator; throws StateError when it fails.
std::vector<std::uint8_t> secureRandomBytes(std::size_t n);

// The sealed line, without a line end. Throws ArgumentError for a key that is not 32 bytes.
std::string sealLogLine(std::string_view text, std::span<const std::uint8_t> key);

// The text of a sealed line, or nothing when the line is malformed, was sealed under another key
// or was altered. Never throws.
std::optional<std::string> openSealedLogLine(std::string_view line, std::span<const std::uint8_t> key) noexcept;

}  // namespace kq
