// The key manager's side of the client identity key storage: the scope of the identity key, the
// cache filled from a key bundle, the scoped reads and the bundle write of the identity slots, the
// session fields of the bundle, and the pending key operation journal of a scope.
#include <chrono>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/identity_key_bundle.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"

namespace kq {

using json = nlohmann::ordered_json;

// The pointer is borrowed from `setIdentityStorage`, so the store has to outlive the operations
// that use it; while none is set, each use ends in this StateError and not in a null dereference.
SecureStorage& KeyManager::identityStore() {
  if (!identityStore_) throw StateError("client identity storage not available");
  return *identityStore_;
}

IdentityScopeSource& KeyManager::identityScope() {
  if (!identityScope_) throw StateError("client identity storage not available");
  return *identityScope_;
}

void KeyManager::invalidateKeyCache() {
  // Dropping the optional only frees the buffer, so the bytes are overwritten first. Key, record
  // and hash go together: a record left behind would describe a key no longer held.
  if (key_) wipe(*key_);
  key_.reset();
  record_.reset();
  keyHash_.reset();
  appLog("[KeyManager] In-memory key cache invalidated");
}

void KeyManager::clearCaches() {
  invalidateKeyCache();
  // Tests the pointer itself because `rsaKeys()` fails while no RSA store is installed, and the
  // reset has to work without one.
  if (rsa_) rsa_->clearCaches();
}

void KeyManager::adoptKeyBundle(const json& bundle) {
  // The bundle is read before the cache is touched: when this throws, the fields below keep what
  // they held. A caller that needs them empty after a bad bundle has to invalidate first, as
  // `installMigratedEntry` does.
  AdoptedKeyBundle adopted = readKeyBundle(bundle);
  if (key_) wipe(*key_);
  key_ = std::move(adopted.key);
  record_ = std::move(adopted.record);
  keyHash_ = std::move(adopted.keyHash);
}

void KeyManager::installMigratedEntry(const json& entry) {
  invalidateKeyCache();
  adoptKeyBundle(entry);
}

QCoro::Task<IdentityScope> KeyManager::resolveIdentityScope(bool requireBootstrap) {
  IdentityScopeSource& source = identityScope();
  if (!source.transportMode()) throw StateError("invalid client transport mode");
  IdentityScope scope;
  // These values are taken before the first wait. If one of them changes during the reads below,
  // the closing `verifyIdentityScope` throws, so no scope mixed from two states is handed out.
  scope.loginGeneration = source.loginGeneration();
  scope.airportGeneration = source.airportGeneration();
  scope.airportId = source.currentAirportId();
  if (requireBootstrap && !source.trustedApiOrigin()) throw StateError("V3 bootstrap unavailable");
  const std::optional<std::string> deviceId = co_await identityStore().read("device_id");
  if (!deviceId || deviceId->empty()) throw StateError("V3 device unavailable");
  scope.deviceId = *deviceId;
  scope.accountOwner = (co_await accountOwner()).value_or("");
  co_await verifyIdentityScope(scope);
  co_return scope;
}

QCoro::Task<void> KeyManager::verifyIdentityScope(const IdentityScope& scope) {
  // Copied before the first wait, so the comparison at the end does not depend on the caller's
  // object while this coroutine is suspended.
  const IdentityScope expected = scope;
  IdentityScopeSource& source = identityScope();
  IdentityScope now;
  now.deviceId = (co_await identityStore().read("device_id")).value_or("");
  now.accountOwner = (co_await accountOwner()).value_or("");
  // Read after the last wait: nothing can suspend between these three reads and the comparison, so
  // they are current when it is made.
  now.airportId = source.currentAirportId();
  now.airportGeneration = source.airportGeneration();
  now.loginGeneration = source.loginGeneration();
  if (!(now == expected)) throw StateError("client identity scope changed");
}

QCoro::Task<void> KeyManager::writeKeyBundle(std::string airportId, std::string deviceId, std::optional<json> value) {
  IdentityStorage::checkScopedWrite(kKeyBundleSlot, airportId, deviceId, value);
  // Ignores the entry stored so far and answers the given value, so the write replaces the whole
  // entry; none removes it.
  IdentityStorage::Update replace = [value](std::optional<json>) { return value; };
  co_await IdentityStorage::writeScopedEntry(kKeyBundleSlot, std::move(airportId), std::move(deviceId),
                                             std::move(replace), identityStore());
}

QCoro::Task<std::optional<json>> KeyManager::readScopedEntry(std::string slot, std::string airportId,
                                                             std::string deviceId) {
  const std::optional<json> document = co_await readIdentitySlotDocument(identityStore(), slot);
  co_return findScopedEntry(document, slot, airportId, deviceId);
}

QCoro::Task<std::optional<json>> KeyManager::readSessionBundle() {
  const std::optional<std::string> deviceId = co_await identityStore().read("device_id");
  if (!deviceId || deviceId->empty()) co_return std::nullopt;
  const std::string airportId = identityScope().currentAirportId();
  std::optional<json> entry = co_await readScopedEntry(kKeyBundleSlot, airportId, *deviceId);
  // The airport may switch while the slot is read. If the read began under "a" and the session is
  // now at "b", the entry found for "a" is not answered, since its owner and token belong to the
  // other airport.
  if (!entry || identityScope().currentAirportId() != airportId) co_return std::nullopt;
  co_return entry;
}

QCoro::Task<std::optional<std::string>> KeyManager::accountOwner() {
  const std::optional<json> bundle = co_await readSessionBundle();
  if (!bundle || !bundle->contains("account_owner")) co_return std::nullopt;
  const json& owner = (*bundle)["account_owner"];
  if (owner.is_null()) co_return std::nullopt;
  if (!owner.is_string()) throw StateError("invalid client account owner");
  std::string text = owner.get<std::string>();
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

QCoro::Task<std::optional<std::string>> KeyManager::sessionToken() {
  const std::optional<json> bundle = co_await readSessionBundle();
  if (!bundle || !bundle->contains("session_token") || (*bundle)["session_token"].is_null()) co_return std::nullopt;
  const json& token = (*bundle)["session_token"];
  const auto owner = bundle->find("account_owner");
  // Only an owner that is present as an empty text makes the bundle invalid here; a missing or
  // null owner lets the token through. A missing or null token has already been answered with none
  // above.
  const bool emptyOwner = owner != bundle->end() && owner->is_string() && owner->get_ref<const std::string&>().empty();
  if (!token.is_string() || token.get_ref<const std::string&>().empty() || emptyOwner)
    throw StateError("invalid client session bundle");
  std::string text = token.get<std::string>();
  co_return text;
}

PendingKeyOperationHooks KeyManager::pendingOperationHooks(const std::string& airportId, const std::string& deviceId) {
  // The three journal hooks share this one store, which lives as long as any of them is kept. Its
  // key callbacks and the clock hook hold `this`, so the hooks must not outlive the manager.
  auto store = std::make_shared<PendingKeyOperationStore>(
      identityStore(), SecureStorageStatus::instance(), airportId, deviceId,
      [this](const RsaPrivateKey& key) { return encodeRsaPrivateKey(key); },
      [this](std::string_view text) { return decodeRsaPrivateKey(text); });
  PendingKeyOperationHooks hooks;
  hooks.read = [store]() { return store->read(); };
  hooks.persistIfAbsent = [store](PendingKeyOperation operation) { return store->persistIfAbsent(std::move(operation)); };
  hooks.drop = [store](PendingKeyOperation operation) { return store->dropIfSame(std::move(operation)); };
  hooks.clock = [this]() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  };
  hooks.operationId = &newUuidV4;
  return hooks;
}

QCoro::Task<PendingKeyOperation> KeyManager::preparePendingOperation(PendingKeyOperationHooks hooks,
                                                                     PendingKeyOperationRequest request) {
  // The qualifier is needed: the bare name would find this member and not the free function.
  // `hooks` is a by-value parameter, so it stays in the coroutine frame until the awaited call
  // ends.
  co_return co_await kq::preparePendingOperation(hooks, std::move(request));
}

}  // namespace kq
