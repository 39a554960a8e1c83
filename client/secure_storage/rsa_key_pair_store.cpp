/*
 * Serves one RSA key pair from memory, else from its two stored texts, else from a generator run
 * on a worker whose result is cached and then stored. Private key blobs carry a tag keyed by a
 * sub-key of the install salt, so tagged encoding and decoding both pass through the cached
 * sub-key. A blob in the older form is parsed at once and rewritten by a detached task. While
 * loading, a stored private key that fails to decode leads to a new pair instead of an error. The
 * cached pair and sub-key are the shared state, and dropping them forces the next use to derive or
 * load again.
 */
#include "client/secure_storage/rsa_key_pair_store.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {
namespace {

// Fixed once blobs are stored with it: a new label would make every stored blob fail its check.
constexpr std::string_view kIntegrityLabel = "kindelvar:rsa-privk-integ:v1";
// Stops the build when an edit changes the label's length.
static_assert(kIntegrityLabel.size() == 28);

// Also tells the two blob forms apart: an older blob starts with the top byte of a 4-byte length,
// which is 0x00 for a field shorter than 16 MiB.
constexpr std::uint8_t kV2Version = 0x02;
constexpr std::size_t kTagSize = 32;

// The modulus is left alone because it is also part of the public key.
void wipeRsaPrivateKey(RsaPrivateKey& key) {
  wipe(key.privateExponent);
  wipe(key.p);
  wipe(key.q);
}

// The big-integer form of the blob: minimal magnitude, 0 as one 0x00 byte.
void appendIntegerField(Bytes& out, const Bytes& value) {
  // Stops one byte short of the end so that an all-zero value keeps one digit: {0x00, 0x00, 0x80}
  // gives start 2, {0x00, 0x00} gives start 1, and both are written with size 1.
  std::size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0x00) ++start;
  const std::size_t size = value.empty() ? 1 : value.size() - start;
  for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(size >> shift));
  if (value.empty()) out.push_back(0x00);
  else out.insert(out.end(), value.begin() + std::ptrdiff_t(start), value.end());
}

}  // namespace

RsaPrivateKey readRsaIntegers(const Bytes& bytes, std::size_t offset) {
  std::size_t pos = offset;
  auto next = [&]() {
    // The first test guards the subtraction, which is unsigned and would wrap to a huge number if
    // the offset lay past the end.
    if (pos > bytes.size() || bytes.size() - pos < 4) throw RangeError("RSA private key field runs past the end");
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | bytes[pos + std::size_t(i)];
    pos += 4;
    // Compares with the bytes that remain, so a huge claimed length cannot overflow a sum: a claim
    // of 4096 with one byte left throws here, before anything is copied.
    if (length > bytes.size() - pos) throw RangeError("RSA private key field runs past the end");
    Bytes value(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + length));
    pos += length;
    return value;
  };
  RsaPrivateKey key;
  try {
    key.modulus = next();
    key.privateExponent = next();
    key.p = next();
    key.q = next();
  } catch (...) {
    wipeRsaPrivateKey(key);  // the fields read before the damage are real key material
    throw;
  }
  return key;
}

// Looks at the prefix alone. A text that passes can still fail to parse, and loadOrCreate handles
// that case separately.
bool isSpkiPublicKeyText(std::string_view text) { return text.starts_with("MII"); }

QCoro::Task<void> removeOldFormatRsaKeys(SecureStorage& store) {
  static constexpr const char* kEntries[] = {kRsaPublicKeyEntry, kRsaPrivateKeyEntry, "security_master_key",
                                             "security_key_id", "security_key_info"};
  for (const char* key : kEntries) co_await store.remove(key);
}

InstallSaltSource installSaltFromPreferences(PreferencesStore& prefs) {
  // Holds the preferences by reference, so they must outlive the returned source. Each call reads
  // the preference again, which lets a salt that appears later be picked up.
  return [&prefs]() -> std::optional<Bytes> {
    try {
      return decodeInstallSalt(prefs.getString(storage_keys::kInstallSalt));
    } catch (const std::exception&) {
      return std::nullopt;  // wrong-typed or unreadable: no salt
    }
  };
}

RsaKeyPairStore::RsaKeyPairStore(SecureStorage& store, InstallSaltSource installSalt, Generator generate)
    : store_(store), installSalt_(std::move(installSalt)), generate_(std::move(generate)) {}

RsaKeyPairStore::~RsaKeyPairStore() { clearCaches(); }

std::optional<Bytes> RsaKeyPairStore::integritySubKey() {
  const Bytes* subKey = cachedSubKey();
  return subKey ? std::optional<Bytes>(*subKey) : std::nullopt;
}

// The pointer refers to the cached member and is good until clearCaches. Returning it spares the
// internal callers another copy of the key to wipe.
const Bytes* RsaKeyPairStore::cachedSubKey() {
  if (subKey_) return &*subKey_;
  auto salt = installSalt_();
  if (!salt) return nullptr;  // tried again on the next call
  WipeOnExit wipeSalt(*salt);
  Bytes input;
  WipeOnExit wipeInput(input);
  input.reserve(salt->size() + 1 + kIntegrityLabel.size());  // no reallocation leaves a copy behind
  input.insert(input.end(), salt->begin(), salt->end());
  input.push_back(':');
  input.insert(input.end(), kIntegrityLabel.begin(), kIntegrityLabel.end());
  subKey_ = CryptoService::sha256(input);
  return &*subKey_;
}

void RsaKeyPairStore::clearCaches() {
  // Wiping has to come before the reset, which would release the memory with the bytes still in
  // it.
  if (subKey_) wipe(*subKey_);
  subKey_.reset();
  if (pair_) wipeRsaPrivateKey(pair_->privateKey);
  pair_.reset();
}

std::string RsaKeyPairStore::encodePrivateKey(const RsaPrivateKey& key) {
  // The reservation counts the version byte, four length prefixes, the values and the tag. Its
  // extra 4 bytes cover empty integers, each of which is written as one 0x00 byte.
  Bytes blob;
  WipeOnExit wipeBlob(blob);
  // Sized up front: a reallocation would free a copy of the key unwiped.
  blob.reserve(1 + 4 * 4 + key.modulus.size() + key.privateExponent.size() + key.p.size() + key.q.size() + 4 +
               kTagSize);
  blob.push_back(kV2Version);
  // readRsaIntegers assigns fields by position, so this order is part of the format.
  for (const Bytes* value : {&key.modulus, &key.privateExponent, &key.p, &key.q}) appendIntegerField(blob, *value);
  const Bytes* subKey = cachedSubKey();
  if (!subKey)
    throw StateError("RSA private-key encode: integrity sub-key unavailable (install salt missing). Refusing to "
                     "encode with weak key.");
  // Computed while the blob holds only the version byte and the fields, so the tag covers both but
  // not itself.
  const Bytes tag = CryptoService::hmacSha256(*subKey, blob);
  blob.insert(blob.end(), tag.begin(), tag.end());
  return base64Encode(blob);
}

RsaPrivateKey RsaKeyPairStore::decodePrivateKey(std::string_view base64Text) {
  auto decoded = base64Decode(base64Text);
  if (!decoded) throw FormatException("Private key data is not base64");
  Bytes blob = std::move(*decoded);
  WipeOnExit wipeBlob(blob);
  if (blob.empty()) throw ArgumentError("Empty private key data");
  if (blob[0] == kV2Version) return decodePrivateKeyV2(blob);
  RsaPrivateKey key = readRsaIntegers(blob, 0);
  // The task takes its own copy of the key and wipes it when done, so the caller gets its key
  // without waiting for the write.
  spawnDetached(upgradePrivateKey(key), "KeyManager.upgradeRsaPrivateKey");
  return key;
}

RsaPrivateKey RsaKeyPairStore::decodePrivateKeyV2(const Bytes& blob) {
  // Keeps the iterator arithmetic below in range. The minimum of 33 bytes is a version byte plus
  // tag, which passes here but fails later for lack of fields.
  if (blob.size() < 1 + kTagSize) throw ArgumentError("Private key too short for v2");
  Bytes body(blob.begin(), blob.end() - std::ptrdiff_t(kTagSize));
  WipeOnExit wipeBody(body);
  const Bytes tag(blob.end() - std::ptrdiff_t(kTagSize), blob.end());
  const Bytes* subKey = cachedSubKey();
  if (!subKey) {
    appLog("[KeyManager] RSA v2 decode: install salt unavailable for integrity verification, refusing to decode "
           "(suspect blob will be regenerated)");
    throw StateError("RSA private-key v2 decode: integrity sub-key unavailable");
  }
  // The tag is checked before any length field is parsed.
  if (!CryptoService::verifyHmacSha256(*subKey, body, tag)) {
    appLog("[KeyManager] RSA v2 integrity mismatch — likely legacy zero-key record from pre-Finding-D fix; will "
           "regenerate RSA key pair");
    throw StateError("Private key integrity check failed (HMAC mismatch)");
  }
  // The body still starts with the version byte, because the tag covers it, so the fields begin at
  // 1.
  return readRsaIntegers(body, 1);
}

QCoro::Task<void> RsaKeyPairStore::upgradePrivateKey(RsaPrivateKey key) {
  try {
    // Tested up front so that a missing salt is logged as a deferral and the stored entry stays as
    // it is.
    if (!cachedSubKey()) {
      appLog("[KeyManager] v1→v2 RSA upgrade deferred: integrity sub-key unavailable (install salt missing?)");
    } else {
      std::string encoded = encodePrivateKey(key);
      co_await store_.write(kRsaPrivateKeyEntry, encoded);
      wipe(encoded);
      appLog("[KeyManager] migrated legacy v1 RSA private key blob to v2");
    }
  } catch (const std::exception& e) {
    appLog("[KeyManager] v1→v2 RSA upgrade failed (will retry on next decode): " + errorText(e));
  }
  wipeRsaPrivateKey(key);
}

QCoro::Task<RsaKeyPair> RsaKeyPairStore::loadOrCreate() {
  // Named copies throughout: g++ 12 moves from the cached pair when `co_return *pair_` is written.
  if (pair_) {
    RsaKeyPair cached = *pair_;
    co_return cached;
  }
  const std::optional<std::string> publicText = co_await store_.read(kRsaPublicKeyEntry);
  std::optional<std::string> privateRead = co_await store_.read(kRsaPrivateKeyEntry);
  const bool hasPrivate = privateRead.has_value();
  std::string privateText = hasPrivate ? std::move(*privateRead) : std::string();
  WipeOnExit wipePrivate(privateText);
  // When only one of the two entries exists, nothing is removed; the writes for the new pair
  // replace it.
  if (publicText && hasPrivate) {
    if (isSpkiPublicKeyText(*publicText)) {
      if (auto publicKey = CryptoService::parsePublicKeySpki(*publicText)) {
        std::optional<RsaKeyPair> loaded;
        try {
          loaded = RsaKeyPair{std::move(*publicKey), decodePrivateKey(privateText)};
        } catch (const std::exception&) {
          // Unusable for any reason: a new pair follows.
        }
        if (loaded) {
          pair_ = loaded;
          co_return std::move(*loaded);
        }
      } else {
        appLog("[KeyManager] stored RSA public key SPKI malformed; regenerating");
      }
      // Both entries go before the new pair is made, so a failure to encode it cannot leave the
      // old private key beside the new public one.
      co_await store_.remove(kRsaPublicKeyEntry);
      co_await store_.remove(kRsaPrivateKeyEntry);
    } else {
      co_await removeOldFormatRsaKeys(store_);
    }
  }

  // The worker gets a copy, since generate_ is needed again after clearCaches.
  Generator generate = generate_;
  // Cached before anything is encoded, which is what keeps the pair usable for this process if
  // encodePrivateKey throws.
  pair_ = co_await runOnWorker(std::move(generate), "kq-rsa-keygen");
  co_await store_.write(kRsaPublicKeyEntry, CryptoService::encodePublicKeySpki(pair_->publicKey));
  std::string encoded = encodePrivateKey(pair_->privateKey);
  WipeOnExit wipeEncoded(encoded);
  co_await store_.write(kRsaPrivateKeyEntry, encoded);
  RsaKeyPair made = *pair_;
  co_return made;
}

}  // namespace kq
