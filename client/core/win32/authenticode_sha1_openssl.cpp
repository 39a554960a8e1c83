// The thumbprint digest where the gate's evaluation runs without Windows (its tests on Linux).
#include <openssl/evp.h>

#include "client/core/win32/authenticode_trust.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq::win32 {

std::string sha1UpperHex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw StateError("SHA-1 of the signer certificate failed");
  }
  return upperHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace kq::win32
