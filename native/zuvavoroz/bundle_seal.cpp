/*
 * Encrypts and authenticates a text with AES-256-GCM through OpenSSL, and opens it again. The
 * sealing and the opening function share one layout (magic, nonce, cipher text, tag), so a change
 * to one side must be matched in the other. Both need the same key, which is derived from the
 * device key. Sealing throws on failure, while opening answers with an empty optional, so a caller
 * can treat a damaged text like an absent one.
 */
#include "native/zuvavoroz/bundle_seal.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace zuv {
namespace {

constexpr std::string_view kMagic = "ZLKG1";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

SealKey deriveSealKey(const std::string& deviceKey) {
  static constexpr std::string_view kLabel = "zuvavoroz bundle last-known-good v1";
  SealKey key{};
  unsigned int length = 0;
  // HMAC-SHA-256 yields 32 bytes, which fills the SealKey exactly. The label takes part in the
  // result, so changing it makes every text sealed before unreadable.
  HMAC(EVP_sha256(), deviceKey.data(), static_cast<int>(deviceKey.size()), bytes(kLabel), kLabel.size(), key.data(), &length);
  return key;
}

std::string seal(const SealKey& key, const std::string& plain) {
  std::string out(kMagic);
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for the seal");
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  Context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM does not pad, so the tag sits directly behind the cipher text: 100 plain bytes need 116
  // here and give 133 in all with the 5-byte magic and the 12-byte nonce.
  std::string cipher(plain.size() + kTag, '\0');
  int written = 0;
  int tail = 0;
  auto* into = reinterpret_cast<unsigned char*>(cipher.data());
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), into, &written, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), into + written, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, into + plain.size()) == 1;
  if (!ok) throw std::runtime_error("cannot seal the last-known-good set");
  return out + cipher;
}

std::optional<std::string> unseal(const SealKey& key, const std::string& sealed) {
  // The shortest possible seal, that of an empty text, has 5 + 12 + 16 = 33 bytes. This check must
  // stay in front of the slicing below, whose unsigned subtractions would wrap on shorter input.
  if (sealed.size() < kMagic.size() + kNonce + kTag || sealed.compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  std::string_view rest(sealed);
  rest.remove_prefix(kMagic.size());
  auto nonce = bytes(rest.substr(0, kNonce));
  std::string_view cipher = rest.substr(kNonce, rest.size() - kNonce - kTag);
  std::string tag(rest.substr(rest.size() - kTag));
  Context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int written = 0;
  int tail = 0;
  auto* into = reinterpret_cast<unsigned char*>(plain.data());
  // The tag must be set before the final call, which is the one that verifies it. Until then
  // `plain` holds unauthenticated bytes, so it is returned only when the whole chain succeeded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), into, &written, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), into + written, &tail) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace zuv
