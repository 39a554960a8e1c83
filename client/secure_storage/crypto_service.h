#pragma once
// The toolbox of cryptographic operations that the key manager, the encrypted panel client, the
// device manager and the secure store share. Every owner makes its own instance; nothing here is
// process-wide. Primitives come from OpenSSL 3 (EVP); this class fixes the byte layouts on top.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/foundation/errors/app_exception.h"
#include "client/foundation/text/http_header_lines.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

struct RsaPublicKey {
  Bytes modulus;   // unsigned big-endian magnitude, minimal (0 is one 0x00 byte)
  Bytes exponent;
};

struct RsaPrivateKey {
  Bytes modulus;
  Bytes privateExponent;
  Bytes p;
  Bytes q;
};

struct RsaKeyPair {
  RsaPublicKey publicKey;
  RsaPrivateKey privateKey;
};

struct AesGcmBox {
  Bytes ciphertext;
  Bytes nonce;  // 12 bytes
  Bytes tag;    // 16 bytes
  std::int64_t timestamp = 0;  // Unix seconds of the sealing
};

// An authenticated cipher refused its input (tag mismatch, wrong key, damaged data).
class CipherException : public AppException {
 public:
  explicit CipherException(const std::string& message) : AppException("CipherException: " + message) {}
};

class CryptoService {
 public:
  static constexpr std::size_t kMaxRandomRequest = 1024 * 1024;
  static constexpr std::size_t kGcmNonceSize = 12;
  static constexpr std::size_t kGcmTagSize = 16;

  CryptoService() = default;
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // Master key operations (the encrypted panel client's envelope).
  void setMasterKey(const Bytes& key);
  // Zero-fills and drops the master key; the cipher refuses until a key is set again.
  void wipeMasterKey();
  void checkInitialized() const;
  AesGcmBox encrypt(const Bytes& plaintext);
  Bytes decrypt(const AesGcmBox& box) const;  // throws CipherException when the tag does not match

  // At most kMaxRandomRequest bytes from the cryptographic generator (OpenSSL's DRBG, seeded from
  // the operating system); thread-safe.
  static Bytes randomBytes(std::size_t count);

  static Bytes sha256(const Bytes& data);
  static Bytes sha256(std::string_view data);
  static Bytes hmacSha256(const Bytes& key, const Bytes& data);
  static Bytes hmacSha256(const Bytes& key, std::string_view data);
  static bool verifyHmacSha256(const Bytes& key, const Bytes& data, const Bytes& expectedMac);
  static Bytes pbkdf2HmacSha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length);

  // AES-256-GCM with a 128-bit tag; the result and the input of open are ciphertext | tag.
  static Bytes aesGcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
  static std::optional<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& ciphertextAndTag,
                                         const Bytes& aad = {});

  static Bytes hexDecode(std::string_view text);

  static std::string encodePublicKeySpki(const RsaPublicKey& key);
  static std::optional<RsaPublicKey> parsePublicKeySpki(std::string_view base64Text);
  // The DER walk behind parsePublicKeySpki; throws ArgumentError naming the element that is wrong.
  static RsaPublicKey readPublicKeySpkiDer(const Bytes& der);
  static RsaKeyPair generateRsaKeyPair();
  static Bytes rsaOaepDecrypt(const Bytes& ciphertext, const RsaPrivateKey& key);

 private:
  std::optional<Bytes> masterKey_;
  bool initialized_ = false;
};

// The request id the server echoes in "x-kq-request-id": exactly 16 lower-case hex digits.
std::optional<std::string> responseRequestId(const HttpHeaderLines& headers);

}  // namespace kq
