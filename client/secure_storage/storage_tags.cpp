/*
 * Shortens a keyed MAC to a hex tag, wiping the full MAC before returning.
 */
#include "client/secure_storage/storage_tags.h"

#include <algorithm>

#include "client/secure_storage/crypto_service.h"

namespace kq {

std::string hmacSha256Tag(const Bytes& tagKey, std::string_view text, std::size_t n) {
  Bytes mac = CryptoService::hmacSha256(tagKey, text);
  // The clamp keeps the span inside the 32-byte MAC: n = 4 gives 8 digits, n = 100 gives 64.
  const std::string tag = hexEncode(std::span<const std::uint8_t>(mac.data(), std::min(n, mac.size())));
  wipe(mac);
  return tag;
}

}  // namespace kq
