/*
 * Turns a text into a sealed, prefixed string and back. Sealing and opening derive the same
 * sub-key from the key and a context that is not stored in the text, so the caller must supply the
 * same context both times. The legacy opener uses the key directly and checks its MAC before
 * rebuilding the keystream.
 */
#include "client/secure_storage/sealed_value.h"

#include "client/foundation/text/text_units.h"
#include "client/secure_storage/crypto_service.h"

namespace kq::sealed_value {
namespace {

constexpr std::string_view kSubKeyPrefix = "kindelvar:seal:";
constexpr std::size_t kNonce = 12, kTag = 16, kIv = 16, kMac = 32;

}  // namespace

Bytes subKey(const Bytes& key, std::string_view context) {
  std::string label(kSubKeyPrefix);
  label += context;
  return CryptoService::hmacSha256(key, label);
}

std::string seal(const Bytes& key, std::string_view value, std::string_view context) {
  Bytes sub = subKey(key, context);
  WipeOnExit wipeSub(sub);
  Bytes plain = toBytes(value);
  WipeOnExit wipePlain(plain);
  // The payload starts as the bare nonce, is passed as such to the cipher, and only then gets the
  // ciphertext and tag appended.
  Bytes payload = CryptoService::randomBytes(kNonce);
  const Bytes sealed = CryptoService::aesGcmSeal(sub, payload, plain);
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return std::string(kV3) + base64Encode(payload);
}

std::optional<std::string> openWith(const Bytes& key, std::string_view text, std::string_view context,
                                    std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto payload = base64Decode(text.substr(prefix.size()));
  // 28 bytes is the size of a sealed empty text; anything shorter would put the ranges below out
  // of bounds.
  if (!payload || payload->size() < kNonce + kTag) return std::nullopt;
  try {
    Bytes sub = subKey(key, context);
    WipeOnExit wipeSub(sub);
    const Bytes nonce(payload->begin(), payload->begin() + kNonce);
    const Bytes rest(payload->begin() + kNonce, payload->end());
    auto plain = CryptoService::aesGcmOpen(sub, nonce, rest);
    if (!plain) return std::nullopt;
    WipeOnExit wipePlain(*plain);
    std::string out = toText(*plain);
    if (!isValidUtf8(out)) {
      wipe(out);
      return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> openLegacyV1(const Bytes& key, std::string_view text) {
  if (!text.starts_with(kV1)) return std::nullopt;
  const auto payload = base64Decode(text.substr(kV1.size()));
  if (!payload || payload->size() < kIv + kMac) return std::nullopt;
  try {
    // The MAC covers the IV as well as the ciphertext, so a change to either is rejected.
    const Bytes ivAndCipher(payload->begin(), payload->end() - kMac);
    const Bytes mac(payload->end() - kMac, payload->end());
    if (!constantTimeEquals(CryptoService::hmacSha256(key, ivAndCipher), mac)) return std::nullopt;
    const Bytes iv(payload->begin(), payload->begin() + kIv);
    std::string out;
    const std::size_t size = ivAndCipher.size() - kIv;
    // Reserved in full so that growing the string leaves no partial plaintext in freed memory.
    out.reserve(size);
    Bytes block;
    for (std::size_t j = 0; j < size; ++j) {
      // Each HMAC over the IV and a 4-byte block number yields 32 keystream bytes: position 40
      // uses byte 8 of block 1.
      if (j % 32 == 0) {
        wipe(block);
        Bytes input = iv;
        const auto i = std::uint32_t(j / 32);
        for (int shift : {24, 16, 8, 0}) input.push_back(std::uint8_t(i >> shift));
        block = CryptoService::hmacSha256(key, input);
      }
      out.push_back(char(ivAndCipher[kIv + j] ^ block[j % 32]));
    }
    wipe(block);
    if (!isValidUtf8(out)) {
      wipe(out);
      return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kq::sealed_value
