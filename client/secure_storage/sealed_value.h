#pragma once
// One sealed value of the secure store. "ENCv3:" (written) and "ENCv2:" (read only) are
// base64(nonce 12 | AES-256-GCM ciphertext | tag 16) under a per-value sub-key bound to the
// preference key the text is stored under; "ENC:" (read only) is the old HMAC keystream format.
// Opening never raises: any failure means the value does not open. Sub-keys are wiped after use.
#include <optional>
#include <string>
#include <string_view>

#include "client/secure_storage/byte_codec.h"

namespace kq::sealed_value {

inline constexpr std::string_view kV3 = "ENCv3:";
inline constexpr std::string_view kV2 = "ENCv2:";
inline constexpr std::string_view kV1 = "ENC:";

// HMAC-SHA-256(key, sub-key prefix + context).
Bytes subKey(const Bytes& key, std::string_view context);

std::string seal(const Bytes& key, std::string_view value, std::string_view context);
std::optional<std::string> openWith(const Bytes& key, std::string_view text, std::string_view context,
                                    std::string_view prefix);
// The v1 format under its key K, used directly: base64(iv 16 | ciphertext | mac 32).
std::optional<std::string> openLegacyV1(const Bytes& key, std::string_view text);

}  // namespace kq::sealed_value
