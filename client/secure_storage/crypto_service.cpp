/*
 * Wraps OpenSSL's hashing, AES-256-GCM, PBKDF2 and RSA calls so that results are plain byte
 * vectors and failures become exceptions or an empty optional. The master key and its flag are the
 * only instance state: setMasterKey has to run before encrypt and decrypt, which hand the key to
 * the static aesGcmSeal and aesGcmOpen and split or rejoin the tag. Public RSA keys leave through
 * small DER writers and come back through DerCursor. Private keys travel as four integers, from
 * which privateKeyFromParts rebuilds a full OpenSSL key for each decryption.
 */
#include "client/secure_storage/crypto_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <QtCore/QDebug>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// Turns an OpenSSL free function into a deleter type, so the aliases below release their object on
// every exit, throws included. unique_ptr skips the deleter for null, so the result of a failed
// allocation can be wrapped first and tested afterwards.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// AES-256 key length in bytes, checked by setMasterKey, aesGcmSeal and aesGcmOpen.
constexpr std::size_t kKeySize = 32;
const char* const kNotInitialized = "CryptoService not initialized. Call initialize() first.";

// Non-negative integer to its minimal big-endian bytes; 0 is the single byte 0x00.
Bytes bignumBytes(const BIGNUM* n) {
  Bytes out(std::size_t(BN_num_bytes(n)));
  if (!out.empty()) BN_bn2bin(n, out.data());
  // BN_num_bytes is 0 for the value zero, so the vector is still empty here and gets its single
  // byte.
  if (out.empty()) out.push_back(0);
  return out;
}

// For public values such as the modulus; secretBignum is the one for private parts.
Bignum bytesBignum(const Bytes& bytes) {
  Bignum n(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
  if (!n) throw StateError("big integer allocation failed");
  return n;
}

// Marked secure, so OpenSSL wipes every copy it makes of it (the key import parameters too).
Bignum secretBignum() {
  Bignum n(BN_secure_new());
  if (!n) throw StateError("big integer allocation failed");
  return n;
}
Bignum secretBignum(const Bytes& bytes) {
  Bignum n = secretBignum();
  // The target is passed in because BN_bin2bn with a null target would allocate an ordinary
  // number, not a secure one.
  if (!BN_bin2bn(bytes.data(), int(bytes.size()), n.get())) throw StateError("big integer allocation failed");
  return n;
}

Bytes digestSha256(const void* data, std::size_t size) {
  Bytes out(32);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) != 1) throw StateError("SHA-256 failed");
  return out;
}

Bytes macSha256(const Bytes& key, const void* data, std::size_t size) {
  Bytes out(32);
  unsigned int length = 0;
  // An empty vector may return a null data pointer; the address of a real byte with length 0
  // states an empty key without passing null.
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), int(key.size()),
            static_cast<const unsigned char*>(data), size, out.data(), &length))
    throw StateError("HMAC-SHA-256 failed");
  return out;
}

Bytes pkeyBignum(const EVP_PKEY* key, const char* name) {
  // With raw starting as null, OpenSSL allocates the number and the caller owns it. The Bignum
  // below takes it over and clears it on release, which matters for d, p and q.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw StateError("RSA key parameter missing");
  Bignum n(raw);
  return bignumBytes(n.get());
}

// DER writer: only what the SubjectPublicKeyInfo of an RSA key needs.
void appendLength(Bytes& out, std::size_t length) {
  // Lengths up to 127 fit in one byte. Longer ones start with 0x80 plus the number of length bytes
  // that follow: 128 becomes 81 80, and 270 becomes 82 01 0E.
  if (length < 128) {
    out.push_back(std::uint8_t(length));
  } else if (length <= 0xFF) {
    out.push_back(0x81);
    out.push_back(std::uint8_t(length));
  } else if (length <= 0xFFFF) {
    out.push_back(0x82);
    out.push_back(std::uint8_t(length >> 8));
    out.push_back(std::uint8_t(length));
  } else {
    // Three length bytes hold at most 16,777,215, so content has to stay within that.
    out.push_back(0x83);
    out.push_back(std::uint8_t(length >> 16));
    out.push_back(std::uint8_t(length >> 8));
    out.push_back(std::uint8_t(length));
  }
}

// The length comes from finished content, so nested elements are built from the inside out: tag
// 0x02 with content 7F gives 02 01 7F.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes derInteger(const Bytes& magnitude) {
  Bytes content = magnitude.empty() ? Bytes{0} : magnitude;
  // DER integers are signed, so a set top bit would read as negative without a zero in front: C0
  // 01 becomes 00 C0 01.
  if (content[0] & 0x80) content.insert(content.begin(), 0x00);
  // A leading zero goes only while the byte after it has its top bit clear, which keeps the sign
  // byte: 00 00 80 shrinks to 00 80, and 00 00 7F to 7F.
  std::size_t drop = 0;
  while (content.size() - drop >= 2 && content[drop] == 0x00 && !(content[drop + 1] & 0x80)) ++drop;
  content.erase(content.begin(), content.begin() + std::ptrdiff_t(drop));
  return tlv(0x02, content);
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// DER reader over the SPKI bytes; every out-of-range read is a failure.
class DerCursor {
 public:
  explicit DerCursor(const Bytes& data) : data_(data) {}

  void expectTag(std::uint8_t tag, const char* message) {
    // Running out of data counts as a wrong tag, so input cut before an element raises that
    // element's own message.
    if (pos_ >= data_.size() || data_[pos_] != tag) throw ArgumentError(message);
    ++pos_;
  }
  std::size_t readLength() {
    const std::uint8_t first = byte();
    if (!(first & 0x80)) return first;
    const int count = first & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow; the limit of 4 keeps the
    // value within 32 bits.
    if (count == 0 || count > 4) throw ArgumentError("Invalid SPKI: bad length");
    std::size_t length = 0;
    // For 82 01 0E the count is 2, and the two rounds give 1, then (1 << 8) | 14 = 270.
    for (int i = 0; i < count; ++i) length = (length << 8) | byte();
    return length;
  }
  void skip(std::size_t n) {
    // Compared by subtraction, since pos_ + n could wrap around for a huge n.
    if (n > data_.size() - pos_) throw ArgumentError("Invalid SPKI: truncated");
    pos_ += n;
  }
  Bytes take(std::size_t n) {
    if (n > data_.size() - pos_) throw ArgumentError("Invalid SPKI: truncated");
    Bytes out(data_.begin() + std::ptrdiff_t(pos_), data_.begin() + std::ptrdiff_t(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  std::uint8_t byte() {
    if (pos_ >= data_.size()) throw ArgumentError("Invalid SPKI: truncated");
    return data_[pos_++];
  }
  // Borrowed, not copied: the vector must outlive the cursor.
  const Bytes& data_;
  // Never exceeds data_.size(), because each advance is checked first; the subtractions in skip
  // and take rely on that.
  std::size_t pos_ = 0;
};

// Unsigned big-endian integer in its minimal form.
Bytes unsignedMagnitude(Bytes content) {
  // Undoes the sign byte that derInteger adds: 00 C0 01 becomes C0 01. The last byte is kept even
  // when it is zero.
  std::size_t drop = 0;
  while (content.size() - drop > 1 && content[drop] == 0x00) ++drop;
  content.erase(content.begin(), content.begin() + std::ptrdiff_t(drop));
  // An INTEGER of length 0 is read as the value 0.
  if (content.empty()) content.push_back(0);
  return content;
}

Pkey privateKeyFromParts(const RsaPrivateKey& key) {
  // The stored private key has no public exponent and no CRT values; OpenSSL wants both, so they
  // are recomputed: e = d^-1 mod lcm(p-1, q-1), dP = d mod (p-1), dQ = d mod (q-1), qInv = q^-1 mod p.
  BnCtx ctx(BN_CTX_new());
  // The modulus is public and uses an ordinary number; d and the primes are secret and use secure
  // ones.
  Bignum n = bytesBignum(key.modulus), d = secretBignum(key.privateExponent);
  Bignum p = secretBignum(key.p), q = secretBignum(key.q);
  Bignum p1(BN_new()), q1(BN_new()), gcd(BN_new()), lambda(BN_new()), e(BN_new());
  Bignum dp = secretBignum(), dq = secretBignum(), qinv = secretBignum(), product(BN_new()), rem(BN_new());
  if (!ctx || !p1 || !q1 || !gcd || !lambda || !e || !dp || !dq || !qinv || !product || !rem)
    throw StateError("big integer allocation failed");
  // The lcm is formed as (p-1)(q-1) / gcd. With p = 11, q = 17 and d = 27: p1 = 10, q1 = 16, gcd =
  // 2, lambda = 160 / 2 = 80, e = 3 because 27 * 3 = 81, dp = 7, dq = 11, and qinv = 2 because 17
  // * 2 = 34 = 3 * 11 + 1. The chain stops at the first failing step, so each operand is ready
  // when it is used.
  const bool ok = BN_sub(p1.get(), p.get(), BN_value_one()) && BN_sub(q1.get(), q.get(), BN_value_one()) &&
                  BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) &&
                  BN_mul(product.get(), p1.get(), q1.get(), ctx.get()) &&
                  BN_div(lambda.get(), rem.get(), product.get(), gcd.get(), ctx.get()) &&
                  BN_mod_inverse(e.get(), d.get(), lambda.get(), ctx.get()) &&
                  BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) && BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) &&
                  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
  // Reached, for example, when d shares a factor with lambda or q with p, since no inverse exists
  // then.
  if (!ok) throw StateError("RSA private key is inconsistent");

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    throw StateError("RSA key parameters failed");
  // The pushed numbers are copied out here, so they have to stay alive until this call.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    throw StateError("RSA key import failed");
  return Pkey(raw);
}

}  // namespace

// A vector frees its memory without clearing it, so the key is zeroed before the member is
// destroyed.
CryptoService::~CryptoService() {
  if (masterKey_) wipe(*masterKey_);
}

void CryptoService::setMasterKey(const Bytes& key) {
  // A wrong length throws before anything changes, so a key set earlier stays in use.
  if (key.size() != kKeySize) throw ArgumentError("Master key must be 32 bytes");
  // The assignment below may reuse the old buffer or free it, so the old key is zeroed first. The
  // caller keeps its own copy of the new key and remains responsible for wiping it.
  if (masterKey_) wipe(*masterKey_);
  masterKey_ = key;
  initialized_ = true;
}

void CryptoService::wipeMasterKey() {
  // Has to come before reset(), after which the buffer can no longer be reached.
  if (masterKey_) wipe(*masterKey_);
  masterKey_.reset();
  initialized_ = false;
}

void CryptoService::checkInitialized() const {
  // The optional is tested along with the flag because encrypt and decrypt dereference it right
  // after this check.
  if (!initialized_ || !masterKey_) throw StateError(kNotInitialized);
}

AesGcmBox CryptoService::encrypt(const Bytes& plaintext) {
  checkInitialized();
  AesGcmBox box;
  // A fresh nonce for each call is essential: once a nonce repeats under one key, GCM protects
  // neither secrecy nor integrity.
  box.nonce = randomBytes(kGcmNonceSize);
  Bytes sealed = aesGcmSeal(*masterKey_, box.nonce, plaintext);
  // aesGcmSeal returns ciphertext | tag, so the last 16 bytes are the tag: 6 bytes of plaintext
  // give 22, cut at offset 6. The tag has to be copied out before the erase.
  const auto tag = sealed.end() - std::ptrdiff_t(kGcmTagSize);
  box.tag.assign(tag, sealed.end());
  // Erased, not resized: g++ 12 sees a resize's growing path and warns of an unbounded fill.
  sealed.erase(tag, sealed.end());
  box.ciphertext = std::move(sealed);
  // Taken after sealing; decrypt does not read it.
  box.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  return box;
}

Bytes CryptoService::decrypt(const AesGcmBox& box) const {
  checkInitialized();
  // aesGcmOpen wants the tag right behind the ciphertext, so the two fields are joined again. A
  // nonce of the wrong size also comes back as nullopt and ends in the same exception as a bad
  // tag.
  auto opened = aesGcmOpen(*masterKey_, box.nonce, concat(box.ciphertext, box.tag));
  if (!opened) throw CipherException("mac check in GCM failed");
  // The vector sits inside the optional, so without the move the return would copy the plaintext
  // and free the first buffer unwiped.
  return std::move(*opened);
}

Bytes CryptoService::randomBytes(std::size_t count) {
  // The limit also keeps the conversion of count to int below within range.
  if (count > kMaxRandomRequest) throw ArgumentError("Random request exceeds 1 MiB");
  Bytes out(count);
  // RAND_priv_bytes draws on the generator OpenSSL keeps for private values. A count of 0 skips it
  // and returns an empty vector.
  if (count > 0 && RAND_priv_bytes(out.data(), int(count)) != 1) throw StateError("secure random source failed");
  return out;
}

// The text overloads hash in place: a byte copy of a secret text would be freed unwiped.
Bytes CryptoService::sha256(const Bytes& data) { return digestSha256(data.data(), data.size()); }

Bytes CryptoService::sha256(std::string_view data) { return digestSha256(data.data(), data.size()); }

Bytes CryptoService::hmacSha256(const Bytes& key, const Bytes& data) {
  return macSha256(key, data.data(), data.size());
}

Bytes CryptoService::hmacSha256(const Bytes& key, std::string_view data) {
  return macSha256(key, data.data(), data.size());
}

bool CryptoService::verifyHmacSha256(const Bytes& key, const Bytes& data, const Bytes& expectedMac) {
  if (expectedMac.size() != 32) return false;
  // Constant time, so the duration does not tell how many leading bytes of a guessed MAC were
  // right.
  return constantTimeEquals(hmacSha256(key, data), expectedMac);
}

// The HMAC's inner and outer hash states over the padded key are made once and copied by value
// for each iteration. OpenSSL's own loop copies its digest contexts on the heap, two allocations
// an iteration (200,000 for one machine key), which cost more than the hashing. Its low-level
// SHA-256 calls are deprecated in favour of those contexts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes CryptoService::pbkdf2HmacSha256(std::string_view password, const Bytes& salt, int iterations,
                                      std::size_t length) {
  // The first round runs whatever the count, so 0 or less would otherwise give the same result as
  // 1.
  if (iterations < 1) throw StateError("PBKDF2 failed");
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  // Starts as zeros because HMAC pads its key to a full block: a password of up to 64 bytes is
  // copied as it is, a longer one is replaced by its 32-byte digest.
  unsigned char key[kBlock] = {};
  if (password.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  } else {
    std::memcpy(key, password.data(), password.size());
  }
  SHA256_CTX inner0, outer0;
  unsigned char pad[kBlock];
  // 0x36 and 0x5c are HMAC's inner and outer pad bytes. Each state absorbs exactly one 64-byte
  // block, so copying it saves hashing that block again.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner0);
  SHA256_Update(&inner0, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer0);
  SHA256_Update(&outer0, pad, kBlock);

  unsigned char u[SHA256_DIGEST_LENGTH], t[SHA256_DIGEST_LENGTH], index[4];
  SHA256_CTX ctx;
  // Leaves HMAC(password, data | more) in u. data may be u itself, because the update has consumed
  // it before SHA256_Final overwrites u.
  const auto mac = [&](const unsigned char* data, std::size_t size, const unsigned char* more, std::size_t moreSize) {
    ctx = inner0;
    SHA256_Update(&ctx, data, size);
    if (moreSize > 0) SHA256_Update(&ctx, more, moreSize);
    SHA256_Final(u, &ctx);
    ctx = outer0;
    SHA256_Update(&ctx, u, sizeof u);
    SHA256_Final(u, &ctx);
  };
  Bytes out(length);
  // Each turn yields one 32-byte block, numbered from 1 as PBKDF2 requires. A length of 40 takes
  // 32 bytes from block 1 and 8 from block 2; a length of 0 runs no turn.
  for (std::size_t done = 0, block = 1; done < length; ++block) {
    // The block number goes in as four big-endian bytes, so block 1 is 00 00 00 01.
    for (int i = 0; i < 4; ++i) index[i] = static_cast<unsigned char>(block >> (24 - 8 * i));
    mac(salt.data(), salt.size(), index, sizeof index);
    std::memcpy(t, u, sizeof t);
    // The MAC above already counts as the first iteration, so 4096 iterations run this loop 4095
    // times, each result feeding the next MAC and being XORed into t.
    for (int round = 1; round < iterations; ++round) {
      mac(u, sizeof u, nullptr, 0);
      for (std::size_t i = 0; i < sizeof t; ++i) t[i] ^= u[i];
    }
    const std::size_t take = std::min(sizeof t, length - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  // The saved hash states can stand in for the password when computing MACs, so they are cleared
  // along with the key block, the pad and the working blocks.
  for (void* secret : {static_cast<void*>(&inner0), static_cast<void*>(&outer0), static_cast<void*>(&ctx)})
    OPENSSL_cleanse(secret, sizeof(SHA256_CTX));
  for (unsigned char* secret : {key, pad}) OPENSSL_cleanse(secret, kBlock);
  for (unsigned char* secret : {u, t}) OPENSSL_cleanse(secret, SHA256_DIGEST_LENGTH);
  return out;
}
#pragma GCC diagnostic pop

Bytes CryptoService::aesGcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  if (key.size() != kKeySize || nonce.size() != kGcmNonceSize) throw ArgumentError("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag starts right
  // behind it.
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0, tail = 0;
  // The order is fixed: additional data goes first, with a null output so that it is authenticated
  // but not encrypted, then the text, and the tag exists only after the final step. The text
  // update overwrites len, so out.data() + len is the end of the ciphertext.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) == 1) &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), out.data() + plaintext.size()) == 1;
  if (!ok) throw CipherException("AES-GCM encryption failed");
  return out;
}

std::optional<Bytes> CryptoService::aesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& ciphertextAndTag,
                                               const Bytes& aad) {
  // Wrong sizes are answered like a failed tag, where aesGcmSeal throws. The minimum length also
  // keeps the subtraction below from wrapping.
  if (key.size() != kKeySize || nonce.size() != kGcmNonceSize || ciphertextAndTag.size() < kGcmTagSize)
    return std::nullopt;
  const std::size_t size = ciphertextAndTag.size() - kGcmTagSize;
  Bytes tag(ciphertextAndTag.begin() + std::ptrdiff_t(size), ciphertextAndTag.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(size);
  int len = 0, tail = 0;
  // Plaintext lands in out before the tag is checked, so out counts as valid only once
  // EVP_DecryptFinal_ex succeeds. The expected tag has to be set before that call.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) == 1) &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertextAndTag.data(), int(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;  // the constant-time tag check
  if (!ok) {
    // Clears plaintext that failed its check before the buffer is freed.
    wipe(out);
    return std::nullopt;
  }
  return out;
}

Bytes CryptoService::hexDecode(std::string_view text) {
  // An even length lets the inner loop read text[i + 1] without a bounds check; empty text gives
  // an empty result.
  if (text.size() % 2 != 0) throw FormatException("Hex string has odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      // digit is still -1 for anything but a hex digit, so signs, spaces and an 0x prefix are
      // refused.
      if (digit < 0) throw FormatException("Invalid radix-16 number: " + std::string(text.substr(i, 2)));
      // High digit first: "b0" gives 11, then 11 * 16 + 0 = 176.
      value = value * 16 + digit;
    }
    out.push_back(std::uint8_t(value));
  }
  return out;
}

std::string CryptoService::encodePublicKeySpki(const RsaPublicKey& key) {
  // Only the content of the algorithm element; tlv adds its tag and length below.
  static const Bytes kAlgorithm{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  const Bytes rsaPublicKey = tlv(0x30, concat(derInteger(key.modulus), derInteger(key.exponent)));
  // A BIT STRING opens with its count of unused bits, 0x00 here because the content is whole
  // bytes.
  const Bytes bitString = tlv(0x03, concat(Bytes{0x00}, rsaPublicKey));
  return base64Encode(tlv(0x30, concat(tlv(0x30, kAlgorithm), bitString)));
}

RsaPublicKey CryptoService::readPublicKeySpkiDer(const Bytes& der) {
  DerCursor c(der);
  c.expectTag(0x30, "Invalid SPKI: expected SEQUENCE");
  c.readLength();  // not compared with the data length
  c.expectTag(0x30, "Invalid SPKI: expected AlgorithmIdentifier");
  // The argument is evaluated first, so the cursor already stands behind the length bytes when
  // skip moves over the content.
  c.skip(c.readLength());
  c.expectTag(0x03, "Invalid SPKI: expected BIT STRING");
  c.readLength();
  c.skip(1);  // unused-bits byte
  c.expectTag(0x30, "Invalid SPKI: expected RSAPublicKey SEQUENCE");
  c.readLength();
  c.expectTag(0x02, "Invalid SPKI: expected modulus INTEGER");
  RsaPublicKey key;
  // Dropping the sign byte gives the same minimal form that generateRsaKeyPair produces, so an
  // encoded key parses back to equal vectors.
  key.modulus = unsignedMagnitude(c.take(c.readLength()));
  c.expectTag(0x02, "Invalid SPKI: expected exponent INTEGER");
  key.exponent = unsignedMagnitude(c.take(c.readLength()));
  return key;
}

std::optional<RsaPublicKey> CryptoService::parsePublicKeySpki(std::string_view base64Text) {
  const auto der = base64Decode(base64Text);
  if (!der) return std::nullopt;
  // Turns a DER error into the same nullopt as bad base64. Only ArgumentError is caught; other
  // exceptions pass through.
  try {
    return readPublicKeySpkiDer(*der);
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

RsaKeyPair CryptoService::generateRsaKeyPair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1)  // public exponent defaults to 65537
    throw StateError("RSA key generation failed");
  // Takes ownership before the pkeyBignum calls, which can throw.
  Pkey key(raw);
  RsaKeyPair pair;
  pair.publicKey.modulus = pkeyBignum(key.get(), OSSL_PKEY_PARAM_RSA_N);
  pair.publicKey.exponent = pkeyBignum(key.get(), OSSL_PKEY_PARAM_RSA_E);
  // The private half carries its own modulus because rsaOaepDecrypt receives no public key.
  pair.privateKey.modulus = pair.publicKey.modulus;
  pair.privateKey.privateExponent = pkeyBignum(key.get(), OSSL_PKEY_PARAM_RSA_D);
  pair.privateKey.p = pkeyBignum(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  pair.privateKey.q = pkeyBignum(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  return pair;
}

Bytes CryptoService::rsaOaepDecrypt(const Bytes& ciphertext, const RsaPrivateKey& key) {
  // Key import runs inside the try as well, so an inconsistent key and a padding failure reach the
  // caller as the same StateError.
  try {
    Pkey pkey = privateKeyFromParts(key);
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    std::size_t size = 0;
    // Both digests are set explicitly because OpenSSL's OAEP default is SHA-1; the encrypting side
    // has to use SHA-256 for both too. The decrypt call with a null output only asks for the
    // buffer size.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) != 1)
      throw StateError("RSA-OAEP setup failed");
    Bytes out(size);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, ciphertext.data(), ciphertext.size()) != 1)
      throw StateError("RSA-OAEP padding check failed");
    // The first call reported an upper limit, 256 for a 2048-bit key; the second one set size to
    // the real message length.
    out.resize(size);
    return out;
  } catch (const std::exception&) {
    qDebug("[CryptoService] RSA-OAEP decryption failed");  // debug console only, never the app log
    throw StateError("RSA decryption failed");
  }
}

std::optional<std::string> responseRequestId(const HttpHeaderLines& headers) {
  const auto header = firstHeaderValue(headers, "x-kq-request-id");
  if (!header) return std::nullopt;
  // Trimming only narrows a view, and just an accepted id is copied. The casts matter because
  // std::isspace is undefined for negative char values.
  std::string_view value = *header;
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // Measured after trimming, so surrounding white space does not count towards the 16 characters.
  if (value.size() != 16) return std::nullopt;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(value);
}

}  // namespace kq
