#pragma once
// The client's stored RSA key pair and the private key blob that every owner of a pair uses.
//
// "security_rsa_public_key" holds base64 of the SubjectPublicKeyInfo, "security_rsa_private_key"
// base64 of the blob: 0x02, then modulus, private exponent, p and q as integer fields (4-byte
// big-endian length, magnitude bytes), then HMAC-SHA-256 of all that under a sub-key of the install
// salt. The older form without version byte and tag is still read and rewritten in the new form.
// A tag keyed from the salt means a blob written under a weak or foreign key is never used: the
// loader makes a new pair whenever the stored one does not check out, and the panel is told the
// new public key by the callers' re-registration.
//
// Runs on the UI thread; key generation runs on a worker. Key material copies are wiped once
// used, and no key or blob is ever logged.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {

class PreferencesStore;
class SecureStorage;

inline constexpr const char* kRsaPublicKeyEntry = "security_rsa_public_key";
inline constexpr const char* kRsaPrivateKeyEntry = "security_rsa_private_key";

// Modulus, private exponent, p and q from four integer fields starting at `offset`; bytes after
// the fourth field are ignored. RangeError when a length runs past the end.
RsaPrivateKey readRsaIntegers(const Bytes& bytes, std::size_t offset);

// A stored public key text in the SubjectPublicKeyInfo form ("MII…" for a 2048-bit key); anything
// else is a pair of an older format that is dropped.
bool isSpkiPublicKeyText(std::string_view text);
// Removes an older-format pair and the request key that was registered with it, in this order:
// both pair entries, "security_master_key", "security_key_id", "security_key_info".
QCoro::Task<void> removeOldFormatRsaKeys(SecureStorage& store);

// The store's 32-byte install salt: its in-memory copy when it holds one, else the stored
// preference; none when neither is a valid salt.
using InstallSaltSource = std::function<std::optional<Bytes>()>;
InstallSaltSource installSaltFromPreferences(PreferencesStore& prefs);

class RsaKeyPairStore {
 public:
  // Makes a new pair; called on a worker thread.
  using Generator = std::function<RsaKeyPair()>;

  RsaKeyPairStore(SecureStorage& store, InstallSaltSource installSalt,
                  Generator generate = &CryptoService::generateRsaKeyPair);
  ~RsaKeyPairStore();
  RsaKeyPairStore(const RsaKeyPairStore&) = delete;
  RsaKeyPairStore& operator=(const RsaKeyPairStore&) = delete;

  // The cached pair, else the stored one, else a new one that is cached and then stored. Only an
  // encode failure of a new pair reaches the caller; the unsaved pair then stays cached.
  QCoro::Task<RsaKeyPair> loadOrCreate();

  // Base64 of the tagged blob; StateError without an install salt.
  std::string encodePrivateKey(const RsaPrivateKey& key);
  // Either blob form; an older one is rewritten in the background when the salt is available
  // (that rewrite uses this object, which the key manager keeps for the life of the process).
  RsaPrivateKey decodePrivateKey(std::string_view base64Text);
  RsaPrivateKey decodePrivateKeyV2(const Bytes& blob);
  // Rewrites the entry in the tagged form; never fails (an error is logged, the next decode retries).
  QCoro::Task<void> upgradePrivateKey(RsaPrivateKey key);

  // SHA-256(salt | ':' | label), cached once derived; none without an install salt.
  std::optional<Bytes> integritySubKey();
  // The local identity reset: zero-fills and drops the cached sub-key and pair; the next use
  // derives and loads them again.
  void clearCaches();

 private:
  const Bytes* cachedSubKey();

  SecureStorage& store_;
  InstallSaltSource installSalt_;
  Generator generate_;
  std::optional<RsaKeyPair> pair_;
  std::optional<Bytes> subKey_;
};

}  // namespace kq
