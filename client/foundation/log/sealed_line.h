#pragma once
// Sealed text lines: "kqlog1" "." base64url(12-byte nonce) "." base64url(AES-256-GCM ciphertext
// followed by its 16-byte tag), no associated data, each line with a fresh nonce so it opens on
// its own. The logger, the error journal and the diagnostic ring log each seal with their own key.
#include <array>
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

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// AES-256-GCM with a fresh nonce and no associated data; `sealed` is the ciphertext followed by
// its tag. Throws ArgumentError for a key that is not 32 bytes, StateError when sealing fails.
struct GcmBox {
  std::array<std::uint8_t, kGcmNonceBytes> nonce{};
  std::vector<std::uint8_t> sealed;
};
GcmBox sealGcm(std::string_view text, std::span<const std::uint8_t> key);
// The plain bytes, or nothing for a wrong key, nonce or tag. Never throws.
std::optional<std::string> openGcm(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                                   std::span<const std::uint8_t> key) noexcept;

// The sealed line, without a line end. Throws ArgumentError for a key that is not 32 bytes.
std::string sealLogLine(std::string_view text, std::span<const std::uint8_t> key);

// The text of a sealed line, or nothing when the line is malformed, was sealed under another key
// or was altered. Never throws.
std::optional<std::string> openSealedLogLine(std::string_view line, std::span<const std::uint8_t> key) noexcept;

}  // namespace kq
