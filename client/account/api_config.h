#pragma once
// Which session token this installation holds, by transport mode: the V2 session token of the
// legacy transport (kept in memory once read or set, and in the secure "auth_v2_session_token"),
// or the V3 token of the client identity key bundle. Only the session token part is here; the
// legacy credentials that older versions kept in plain preferences are taken over by their own
// migration, so while any of them is still there the legacy token is not answered.
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

class KeyManager;
class PreferencesStore;
class SecureStorage;

struct ApiConfigParts {
  std::optional<ClientBootstrapTransportMode> mode;
  SecureStorage& store;
  PreferencesStore& prefs;
  KeyManager& keys;
};

class ApiConfig {
 public:
  static constexpr const char* kV2SessionTokenEntry = "auth_v2_session_token";
  static constexpr const char* kPlainV2SessionToken = "v2_session_token";

  explicit ApiConfig(ApiConfigParts parts) : parts_(parts) {}
  // Over the production store, preferences and key manager, in the build's transport mode.
  static ApiConfig& instance();

  // Legacy: the V2 session token (memoised); StateError "legacy credential migration not
  // available" while plain legacy credentials wait for their migration. V3: the key bundle's
  // token. StateError "invalid client transport mode" without a mode.
  QCoro::Task<std::optional<std::string>> getSessionToken();
  // The in-memory V2 session token; an empty one counts as none.
  void rememberV2SessionToken(std::optional<std::string> token);

  const std::optional<ClientBootstrapTransportMode>& mode() const { return parts_.mode; }
  SecureStorage& store() { return parts_.store; }
  PreferencesStore& prefs() { return parts_.prefs; }
  KeyManager& keys() { return parts_.keys; }

 private:
  ApiConfigParts parts_;
  std::optional<std::string> v2SessionToken_;
};

}  // namespace kq
