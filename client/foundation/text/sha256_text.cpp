/*
 * Hashes the bytes with OpenSSL's one-call digest and passes the 32-byte result to the hex
 * encoder; a failed call or an unexpected size throws.
 */
#include "client/foundation/text/sha256_text.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "client/foundation/text/byte_text.h"

namespace kq {

std::string sha256Hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size())
    throw std::runtime_error("SHA-256 failed");
  return hexEncode(digest);
}

}  // namespace kq
