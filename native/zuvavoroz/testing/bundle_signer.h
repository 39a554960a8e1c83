/*
 * Makes a new key pair for each instance and uses it both to sign envelopes and to write the trust
 * file. A signature therefore verifies only against the trust file of the same instance.
 */
#pragma once
// A publisher's Ed25519 key for tests of the bundle runtime: signs envelopes as the panel does
// (over the canonical JSON of the envelope without its signature) and writes the trust file.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>

#include "native/zuvavoroz/bundle_envelope_check.h"
#include "native/zuvavoroz/bundle_runtime.h"

namespace zuv::testing {

class BundleSigner {
 public:
  BundleSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
  }

  TrustKey publicKey() const {
    TrustKey key{};
    // In: the room in the buffer; out: the bytes written, 32 for Ed25519.
    size_t length = key.size();
    EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &length);
    return key;
  }

  std::string publicKeyBase64() const {
    TrustKey key = publicKey();
    // 32 bytes make 11 groups of 4 characters, 44 in all; EVP_EncodeBlock also writes a NUL, which
    // lands on the string's own terminator.
    std::string out(44, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), key.data(), static_cast<int>(key.size()));
    return out;
  }

  nlohmann::ordered_json sign(nlohmann::ordered_json envelope) const {
    // An old signature must not be part of the signed text, so an envelope can be signed again.
    envelope.erase("signature");
    std::string message = canonicalJson(envelope);
    unsigned char signature[64];
    size_t length = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest stays null and the message is signed in one call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // 64 signature bytes make 22 groups of 4, so 88 characters.
    std::string text(88, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), signature, sizeof signature);
    envelope["signature"] = text;
    return envelope;
  }

  void writeTrustFile(const std::filesystem::path& folder) const {
    std::ofstream(folder / kBundleTrustFile) << nlohmann::ordered_json{{"public_key", publicKeyBase64()}}.dump();
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace zuv::testing
