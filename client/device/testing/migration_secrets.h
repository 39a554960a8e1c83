#pragma once
// The panel's side of a migration answer's secrets: RSA-OAEP with SHA-256 to the migration public
// key, as the panel encrypts them.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include <gtest/gtest.h>

#include "client/foundation/text/byte_text.h"
#include "client/secure_storage/crypto_service.h"

namespace kq::test {

inline std::string oaepEncryptToSpki(const std::string& spkiBase64, const Bytes& message) {
  const Bytes der = *base64Decode(spkiBase64);
  const unsigned char* cursor = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &cursor, long(der.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  std::size_t size = 512;
  Bytes out(size);
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &size, message.data(), message.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(ok);
  out.resize(size);
  return base64Encode(out);
}

}  // namespace kq::test
