/*
 * Converts text and byte vectors into each other byte for byte, compares two byte strings without
 * stopping at a difference, and zeroes buffers through OpenSSL.
 */
#include "client/secure_storage/byte_codec.h"

#include <openssl/crypto.h>

namespace kq {

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool constantTimeEquals(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  // Two empty vectors are equal, and their possibly null pointers never reach CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace kq
