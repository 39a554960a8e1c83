#pragma once
// The client key behind every panel request: the 32-byte key that seals request envelopes and
// opens the answers, with its record (key id, source, age). Key loads and refreshes run one at a
// time through the exclusive slot, in arrival order after the running one.
//
// Registration and refresh of the key with the panel belong to the client key operations; until
// they are installed (`setClientKeyIssuer`) every key request fails as not available. The legacy
// transport takes its key from the installed legacy key source instead.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/in_flight_future.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/key_record.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/pending_key_operation.h"
#include "client/secure_storage/rsa_key_pair_store.h"

namespace kq {

using ClientKeySource = KeySource;
using ClientKeyRecord = KeyRecord;

struct IssuedClientKey {
  Bytes key;  // 32 bytes
  ClientKeyRecord record;
};

// Loads, registers or refreshes the client identity key with the panel.
class ClientKeyIssuer {
 public:
  virtual ~ClientKeyIssuer() = default;
  virtual QCoro::Task<IssuedClientKey> issue(bool forceRefresh) = 0;
};

// The legacy transport's request key: registration with the panel, the stored and the local key.
// Installed by the wiring, which knows the network; without it the legacy mode has no key.
class LegacyRequestKeySource {
 public:
  virtual ~LegacyRequestKeySource() = default;
  virtual std::optional<std::string> registrationBaseUrl() const = 0;
  virtual QCoro::Task<Bytes> obtainLegacyKey(std::optional<std::string> baseUrl, bool fast) = 0;
  virtual QCoro::Task<bool> refreshLegacyKey() = 0;
  // The secure "security_refresh_credential"; none or an empty text removes it.
  virtual QCoro::Task<void> saveRefreshCredential(std::optional<std::string> credential) = 0;
};
class SecureStorage;

class KeyManager {
 public:
  explicit KeyManager(ClientBootstrapTransportMode mode, Clock& clock = Clock::system());
  static KeyManager& instance();

  void setClientKeyIssuer(std::unique_ptr<ClientKeyIssuer> issuer) { issuer_ = std::move(issuer); }

  // The 32-byte request key, loaded or registered when none is held.
  QCoro::Task<Bytes> currentKey(bool fast = false);
  // True when a fresh key was obtained; a failure is logged and answers false.
  QCoro::Task<bool> tryRefreshKey();
  // Without forceRefresh a held key whose record has not expired is returned at once.
  QCoro::Task<Bytes> ensureIdentityKey(bool forceRefresh);
  const std::optional<ClientKeyRecord>& currentKeyRecord() const { return record_; }

  // The stored RSA pair and the private-key blob of every pair the client keeps. Installed by the
  // wiring, which knows the secure store; without it each of these fails as not available.
  void setRsaKeyPairStore(std::unique_ptr<RsaKeyPairStore> store) { rsa_ = std::move(store); }
  QCoro::Task<RsaKeyPair> loadOrCreateRsaKeyPair();
  std::string encodeRsaPrivateKey(const RsaPrivateKey& key) { return rsaKeys().encodePrivateKey(key); }
  RsaPrivateKey decodeRsaPrivateKey(std::string_view base64Text) { return rsaKeys().decodePrivateKey(base64Text); }
  RsaPrivateKey decodeRsaPrivateKeyV2(const Bytes& blob) { return rsaKeys().decodePrivateKeyV2(blob); }
  QCoro::Task<void> upgradeRsaPrivateKey(RsaPrivateKey key);
  std::optional<Bytes> integritySubKey() { return rsaKeys().integritySubKey(); }

  // --- legacy transport ---
  void setLegacyRequestKeys(std::unique_ptr<LegacyRequestKeySource> keys) { legacy_ = std::move(keys); }
  QCoro::Task<void> saveRefreshCredential(std::optional<std::string> credential);
  ClientBootstrapTransportMode transportMode() const { return mode_; }
  // The held request key and its record, for the legacy key source.
  std::optional<Bytes> heldRequestKey() const { return key_; }
  void holdRequestKey(Bytes key, KeyRecord record);
  // The identity slots of the store and the airport and session values that scope the client
  // identity key; installed by the wiring. Without them each use fails as not available.
  void setIdentityStorage(SecureStorage* store, IdentityScopeSource* scope) {
    identityStore_ = store;
    identityScope_ = scope;
  }
  SecureStorage& identityStore();
  IdentityScopeSource& identityScope();
  // The held key, record and key hash: filled from a valid key bundle, emptied on invalidation.
  const std::optional<Bytes>& cachedKey() const { return key_; }
  const std::optional<std::string>& cachedKeyHash() const { return keyHash_; }
  void invalidateKeyCache();
  // The local identity reset: the request key and the RSA caches zero-filled and dropped, the key
  // record and hash forgotten; the next use loads or registers them again.
  void clearCaches();
  // StateError "invalid client key bundle" (the cache stays empty then).
  void adoptKeyBundle(const nlohmann::ordered_json& bundle);
  // The key bundle entry of a migrated device id becomes the request key, after the old one's
  // cache is dropped; StateError "invalid client key bundle" leaves the cache empty.
  void installMigratedEntry(const nlohmann::ordered_json& entry);
  QCoro::Task<std::optional<nlohmann::ordered_json>> readScopedEntry(std::string slot, std::string airportId,
                                                                     std::string deviceId);
  // The key bundle of the current airport id and the stored "device_id"; none without a device
  // id or an entry, or when the airport id changed during the read.
  QCoro::Task<std::optional<nlohmann::ordered_json>> readSessionBundle();
  QCoro::Task<std::optional<std::string>> accountOwner();
  QCoro::Task<std::optional<std::string>> sessionToken();
  // The scope of the identity key now: StateError "invalid client transport mode", "V3 bootstrap
  // unavailable" (only when required), "V3 device unavailable".
  QCoro::Task<IdentityScope> resolveIdentityScope(bool requireBootstrap = true);
  // StateError "client identity scope changed" when any of the five values moved.
  QCoro::Task<void> verifyIdentityScope(const IdentityScope& scope);
  // The scope's key bundle entry (none removes it); StateError "scoped identity write mismatch"
  // for an entry of another scope.
  QCoro::Task<void> writeKeyBundle(std::string airportId, std::string deviceId,
                                   std::optional<nlohmann::ordered_json> value);
  // Runs `body` with a copy of the identity key and its id under the key lock, after the unforced
  // key cycle; StateError "V3 identity key unavailable" without a key id.
  template <typename T>
  QCoro::Task<T> withIdentityKey(std::function<QCoro::Task<T>(Bytes key, std::string keyId)> body);
  // Before a key rotation: the scope's unresolved authentication operation refuses it while it was
  // begun with the cached, unexpired key ("authentication operation must settle before key
  // rotation"); one begun with another key, or with a key that has expired, is dropped. A journal
  // that cannot be read as records goes into the identity quarantine.
  QCoro::Task<void> settleAuthJournal(IdentityScope scope, std::optional<nlohmann::ordered_json> bundle);
  // True when the stored journal, still deeply equal to `journal`, was moved into the identity
  // quarantine; StateError "identity storage commit failed" when it stayed in place.
  QCoro::Task<bool> quarantineAuthJournal(nlohmann::ordered_json journal);
  PendingKeyOperationHooks pendingOperationHooks(const std::string& airportId, const std::string& deviceId);
  QCoro::Task<PendingKeyOperation> preparePendingOperation(PendingKeyOperationHooks hooks,
                                                           PendingKeyOperationRequest request);

  // Runs `body` alone among the key operations and gives its result or error.
  template <typename T>
  QCoro::Task<T> runExclusive(std::function<QCoro::Task<T>()> body);

 private:
  bool recordExpired() const;
  // Settled, or not when the scope's record is not one of this scope with texts "id" and "key_id".
  QCoro::Task<bool> settleAuthRecord(const nlohmann::ordered_json& journal, const IdentityScope& scope,
                                     const std::optional<nlohmann::ordered_json>& bundle);
  RsaKeyPairStore& rsaKeys();

  ClientBootstrapTransportMode mode_;
  Clock& clock_;
  std::unique_ptr<ClientKeyIssuer> issuer_;
  std::unique_ptr<RsaKeyPairStore> rsa_;
  std::optional<Bytes> key_;
  std::optional<ClientKeyRecord> record_;
  std::optional<std::string> keyHash_;
  SecureStorage* identityStore_ = nullptr;
  IdentityScopeSource* identityScope_ = nullptr;
  std::optional<SharedTask<void>> exclusive_;
  // legacy transport
  QCoro::Task<Bytes> currentLegacyKey(bool fast);
  std::unique_ptr<LegacyRequestKeySource> legacy_;
  InFlightFuture<Bytes> legacyKeyFlight_;
};

template <typename T>
QCoro::Task<T> KeyManager::runExclusive(std::function<QCoro::Task<T>()> body) {
  // Look again after every wake-up: a waiter resumed before us may have taken the slot.
  while (exclusive_) {
    const SharedTask<void> running = *exclusive_;
    co_await running;
  }
  Completer<void> own;
  const SharedTask<void> ownSlot = own.future();
  exclusive_ = ownSlot;
  auto release = [this, &own, &ownSlot] {
    if (exclusive_ && *exclusive_ == ownSlot) exclusive_.reset();
    own.complete();
  };
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await body();
    } catch (...) {
      failure = std::current_exception();
    }
    release();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await body());
    } catch (...) {
      failure = std::current_exception();
    }
    release();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

template <typename T>
QCoro::Task<T> KeyManager::withIdentityKey(std::function<QCoro::Task<T>(Bytes key, std::string keyId)> body) {
  std::function<QCoro::Task<T>()> locked = [this, body = std::move(body)]() -> QCoro::Task<T> {
    Bytes key = co_await ensureIdentityKey(false);
    const std::string keyId = record_ ? record_->keyId : std::string();
    if (keyId.empty()) {
      wipe(key);
      throw StateError("V3 identity key unavailable");
    }
    co_return co_await body(std::move(key), keyId);
  };
  co_return co_await runExclusive(std::move(locked));
}

}  // namespace kq
