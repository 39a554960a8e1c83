// The account side's production services, one of each for the process, over the production key
// manager, secure store and panel client. The panel client is made first: its composition gives the
// key manager the identity scope that the identity actions read.
#include "client/account/session/api_config.h"
#include "client/account/session/auth_api.h"
#include "client/account/session/client_auth_lifecycle.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/support/cs_chat_service.h"

namespace kq {

ClientAuthLifecycle& ClientAuthLifecycle::instance() {
  static auto* lifecycle = [] {
    EncryptedHttpClient& http = EncryptedHttpClient::instance();
    KeyManager& keys = KeyManager::instance();
    return new ClientAuthLifecycle({keys, keys.identityStore(), keys.identityScope(), http, Clock::system()});
  }();
  return *lifecycle;
}

ApiConfig& ApiConfig::instance() {
  static auto* config = [] {
    (void)EncryptedHttpClient::instance();
    return new ApiConfig({clientBootstrapTransportModeFromBuild(), SecureStorage::instance(),
                          PreferencesStore::instance(), KeyManager::instance(), &CsChatService::instance()});
  }();
  return *config;
}

AuthApi::AccountReads& AuthApi::AccountReads::instance() {
  static auto* reads = [] {
    auto* made = new AccountReads(ActionClient::instance(), SessionDataCache::instance());
    // Every accepted user data object is announced to the waits for a validation, then starts the
    // 72 hours of offline trust anew.
    made->setSessionValidatedHook([](std::int64_t generation) {
      sessionValidationEvents().emit(generation);
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::system().now().time_since_epoch());
      (void)PreferencesStore::instance().setInt("auth_last_validated_at", now.count());
    });
    return made;
  }();
  return *reads;
}

ObservableValue<std::int64_t>& AuthApi::sessionValidationEvents() {
  static auto* events = new ObservableValue<std::int64_t>();
  return *events;
}

}  // namespace kq
