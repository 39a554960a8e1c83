#include "client/secure_storage/key_manager.h"

#include <chrono>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/identity_key_bundle.h"

namespace kq {
namespace {

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

KeyManager::KeyManager(ClientBootstrapTransportMode mode, Clock& clock) : mode_(mode), clock_(clock) {}

KeyManager& KeyManager::instance() {
  static auto* manager = new KeyManager(ClientBootstrapTransportMode::v3Required);
  return *manager;
}

bool KeyManager::recordExpired() const {
  return record_ && record_->expiresAt && *record_->expiresAt < unixSeconds(clock_);
}

RsaKeyPairStore& KeyManager::rsaKeys() {
  if (!rsa_) throw StateError("RSA key pair store not available");
  return *rsa_;
}

QCoro::Task<RsaKeyPair> KeyManager::loadOrCreateRsaKeyPair() { co_return co_await rsaKeys().loadOrCreate(); }

QCoro::Task<void> KeyManager::upgradeRsaPrivateKey(RsaPrivateKey key) {
  co_await rsaKeys().upgradePrivateKey(std::move(key));
}

QCoro::Task<Bytes> KeyManager::ensureIdentityKey(bool forceRefresh) {
  if (!forceRefresh && key_ && !recordExpired()) {
    // A named copy: g++ 12 moves from the held key when `co_return *key_` is written directly.
    Bytes held = *key_;
    co_return held;
  }
  // The key operations with the panel are installed by the identity key work; without them no
  // key can be had, and a made-up one would only be refused by the panel later.
  if (!issuer_) throw StateError("client key registration not available");
  IssuedClientKey issued = co_await issuer_->issue(forceRefresh);
  if (issued.key.size() != 32) throw StateError("client key must be 32 bytes");
  key_ = issued.key;
  record_ = std::move(issued.record);
  keyHash_ = keyHashOf(issued.key);
  co_return issued.key;
}

QCoro::Task<Bytes> KeyManager::currentKey(bool fast) {
  if (mode_ == ClientBootstrapTransportMode::legacy) co_return co_await currentLegacyKey(fast);
  std::function<QCoro::Task<Bytes>()> load = [this] { return ensureIdentityKey(false); };
  co_return co_await runExclusive(std::move(load));
}

QCoro::Task<void> KeyManager::saveRefreshCredential(std::optional<std::string> credential) {
  if (!legacy_) throw StateError("legacy request keys not available");
  co_await legacy_->saveRefreshCredential(std::move(credential));
}

QCoro::Task<bool> KeyManager::tryRefreshKey() {
  if (mode_ == ClientBootstrapTransportMode::legacy) {
    if (!legacy_) {
      appLog("[KeyManager] Legacy key refresh not available");
      co_return false;
    }
    std::function<QCoro::Task<bool>()> refreshLegacy = [this] { return legacy_->refreshLegacyKey(); };
    co_return co_await runExclusive(std::move(refreshLegacy));
  }
  std::function<QCoro::Task<bool>()> refresh = [this]() -> QCoro::Task<bool> {
    try {
      co_await ensureIdentityKey(true);
      co_return true;
    } catch (const std::exception& e) {
      appLog("[KeyManager] Client key refresh failed: " + errorText(e));
      co_return false;
    }
  };
  co_return co_await runExclusive(std::move(refresh));
}

}  // namespace kq

namespace kq {

void KeyManager::holdRequestKey(Bytes key, KeyRecord record) {
  if (key_) wipe(*key_);
  key_ = std::move(key);
  record_ = std::move(record);
}

QCoro::Task<Bytes> KeyManager::currentLegacyKey(bool fast) {
  if (!legacy_) throw StateError("legacy request keys not available");
  const std::optional<std::string> baseUrl = legacy_->registrationBaseUrl();
  // With a panel to ask, only a registered key is reused; a local one only while there is none.
  if (key_ && record_ && !recordExpired() && (!baseUrl || record_->source == KeySource::remote)) {
    Bytes held = *key_;
    co_return held;
  }
  // Concurrent callers share one load; it waits for a running key operation first.
  InFlightFuture<Bytes>::Start load = [this, baseUrl, fast]() -> QCoro::Task<Bytes> {
    std::function<QCoro::Task<Bytes>()> obtain = [this, baseUrl, fast] {
      return legacy_->obtainLegacyKey(baseUrl, fast);
    };
    co_return co_await runExclusive(std::move(obtain));
  };
  const SharedTask<Bytes> flight = InFlightFuture<Bytes>::run(legacyKeyFlight_, std::move(load));
  co_return co_await flight;
}

}  // namespace kq
