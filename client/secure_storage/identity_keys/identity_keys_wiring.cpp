/*
 * Builds the client key issuer from the process singletons and hands it to the key manager, after
 * giving that manager its RSA pair store and its identity storage and scope. The issuer also
 * receives a settle step that calls back into the same manager, so the two work on one journal.
 */
#include "client/secure_storage/identity_keys/identity_keys_wiring.h"

#include <memory>

#include "client/device/device_manager.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/identity_keys/identity_key_operations.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

std::function<QCoro::Task<void>(IdentityScope, std::optional<nlohmann::ordered_json>)> settleAuthJournalOf(
    KeyManager& keys) {
  // The returned function holds a reference to the manager, not a copy, so it must not outlive
  // `keys`; wireIdentityKeys passes the process-wide instance.
  return [&keys](IdentityScope scope, std::optional<nlohmann::ordered_json> bundle) {
    return keys.settleAuthJournal(std::move(scope), std::move(bundle));
  };
}

void wireIdentityKeys(IdentityScopeSource& scope, std::function<QCoro::Task<HttpHeaders>()> envelopeExtensionHeaders) {
  KeyManager& keys = KeyManager::instance();
  SecureStorage& store = SecureStorage::instance();
  keys.setRsaKeyPairStore(
      std::make_unique<RsaKeyPairStore>(store, installSaltFromPreferences(PreferencesStore::instance())));
  keys.setIdentityStorage(&store, &scope);
  keys.setClientKeyIssuer(std::make_unique<IdentityKeyOperations>(IdentityKeyOperations::Parts{
      keys, store, scope, RhttpClient::instance(), DeviceManager::instance(), Clock::system(),
      std::move(envelopeExtensionHeaders), {}, settleAuthJournalOf(keys), {}}));
}

}  // namespace kq
