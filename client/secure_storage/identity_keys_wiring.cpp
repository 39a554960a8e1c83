/*
 * Connects the singleton key manager to its RSA pair store, its identity storage and scope, and
 * the issuer of client keys, in that order. The manager takes ownership of the store and the
 * issuer, while the secure storage and the scope are passed by address and must stay alive as long
 * as it uses them.
 */
#include "client/secure_storage/identity_keys_wiring.h"

#include <memory>

#include "client/device/device_manager.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/identity_key_operations.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

void wireIdentityKeys(IdentityScopeSource& scope, std::function<QCoro::Task<HttpHeaders>()> envelopeExtensionHeaders) {
  KeyManager& keys = KeyManager::instance();
  SecureStorage& store = SecureStorage::instance();
  keys.setRsaKeyPairStore(
      std::make_unique<RsaKeyPairStore>(store, installSaltFromPreferences(PreferencesStore::instance())));
  keys.setIdentityStorage(&store, &scope);
  keys.setClientKeyIssuer(std::make_unique<IdentityKeyOperations>(IdentityKeyOperations::Parts{
      keys, store, scope, RhttpClient::instance(), DeviceManager::instance(), Clock::system(),
      std::move(envelopeExtensionHeaders), {}, {}, {}}));
}

}  // namespace kq
