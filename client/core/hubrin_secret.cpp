/*
 * Draws 32 random bytes, hex-encodes them into 64 characters and stores that text in the process
 * environment.
 */
#include "client/core/hubrin_secret.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "client/core/hubrin_client.h"
#include "client/foundation/text/byte_text.h"

namespace kq {

bool renewHubrinSecret() {
  std::uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  std::string secret = hexEncode(bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
#ifdef _WIN32
  const bool set = ::_putenv_s(kHubrinSecretVariable, secret.c_str()) == 0;
#else
  const bool set = ::setenv(kHubrinSecretVariable, secret.c_str(), 1) == 0;
#endif
  // setenv and _putenv_s copy the text, so wiping this string leaves the variable intact.
  OPENSSL_cleanse(secret.data(), secret.size());
  return set;
}

}  // namespace kq
