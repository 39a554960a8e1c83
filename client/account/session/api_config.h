#pragma once
// The one place that answers which session credentials this installation holds, by transport
// mode: in the legacy transport the API token, the auth data, the panel cookie and the V2 session
// token, each a sealed entry of the secure store; in the V3 modes the session token of the client
// identity key bundle. Older versions kept the first three in plain preferences; every legacy read
// first moves them into the secure store (once per process once it has succeeded), and the plain
// keys go as soon as the secure copy is there. clearAll is the full credential wipe of a sign-out.
//
// The memoised values are shared by every instance over the same memos (the process-wide ones
// unless a test gives its own), so a value written by another process is not seen while a memo
// holds. UI thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/in_flight_future.h"
#include "client/foundation/enums/panel_enums.h"

namespace kq {

class CsChatService;
class KeyManager;
class PreferencesStore;
class SecureStorage;

// What every ApiConfig over one installation shares.
struct ApiConfigMemos {
  std::optional<std::string> apiToken;
  std::optional<std::string> authData;
  std::optional<std::string> v2SessionToken;
  // Moves with every setter and clear: a read that overlapped one is not memoised.
  std::uint64_t changes = 0;
  // Holds the completed migration once one has succeeded; a failed one is run again.
  InFlightFuture<bool> migration;

  static std::shared_ptr<ApiConfigMemos> process();
};

struct ApiConfigParts {
  std::optional<ClientBootstrapTransportMode> mode;
  SecureStorage& store;
  PreferencesStore& prefs;
  KeyManager& keys;
  // The chat whose account data clearAll wipes first; none: no chat to reset.
  CsChatService* chat = nullptr;
  // None: the process-wide memos.
  std::shared_ptr<ApiConfigMemos> memos = nullptr;
};

// The legacy credentials as one record: what the legacy token sign-in reads and replaces.
struct ApiCredentials {
  std::optional<std::string> authData;
  std::optional<std::string> panelCookie;
  std::optional<std::string> apiToken;
  std::optional<std::string> sessionToken;
  bool operator==(const ApiCredentials&) const = default;
};

class ApiConfig {
 public:
  static constexpr const char* kApiTokenEntry = "auth_api_token";
  static constexpr const char* kAuthDataEntry = "auth_api_auth_data";
  static constexpr const char* kPanelCookieEntry = "auth_panel_cookie";
  static constexpr const char* kV2SessionTokenEntry = "auth_v2_session_token";
  // The plain preference keys of older versions.
  static constexpr const char* kPlainApiToken = "api_token";
  static constexpr const char* kPlainAuthData = "api_auth_data";
  static constexpr const char* kPlainPanelCookie = "panel_cookie";
  static constexpr const char* kPlainV2SessionToken = "v2_session_token";

  explicit ApiConfig(ApiConfigParts parts);
  // Over the production store, preferences, key manager and chat, in the build's transport mode.
  static ApiConfig& instance();

  // Legacy: after the migration, the V2 session token (memoised once read). V3: the key bundle's
  // token. StateError "invalid client transport mode" without a mode.
  QCoro::Task<std::optional<std::string>> getSessionToken();
  // The in-memory V2 session token; an empty one counts as none.
  void rememberV2SessionToken(std::optional<std::string> token);

  // A memo at once; otherwise, after the migration, the secure entry (memoised when there is one).
  QCoro::Task<std::optional<std::string>> getApiToken();
  QCoro::Task<std::optional<std::string>> getAuthData();
  // After the migration, the secure entry (not memoised).
  QCoro::Task<std::optional<std::string>> getPanelCookie();
  // The memo first; a non-empty text is stored, none or an empty text removes the secure entry and
  // then the plain key of older versions.
  QCoro::Task<void> setApiToken(std::optional<std::string> token);
  QCoro::Task<void> setAuthData(std::optional<std::string> data);
  QCoro::Task<void> setPanelCookie(std::optional<std::string> cookie);

  // In this order: API token, auth data, panel cookie, session token.
  QCoro::Task<ApiCredentials> readAll();
  // In the same order, each by its setter (none removes); the session token by saveV2SessionToken.
  QCoro::Task<void> writeAll(ApiCredentials credentials);
  // The chat's account data, then (outside the legacy transport) the key bundle's session, the
  // memos, the four secure entries and the four plain keys, in this order. The first failure ends
  // it; what went before stays done.
  QCoro::Task<void> clearAll();

  const std::optional<ClientBootstrapTransportMode>& mode() const { return parts_.mode; }
  SecureStorage& store() { return parts_.store; }
  PreferencesStore& prefs() { return parts_.prefs; }
  KeyManager& keys() { return parts_.keys; }

 private:
  // Runs or joins the migration; never fails (a failure is retried by the next call).
  QCoro::Task<void> migrate();
  // Over the stores alone, which outlive every instance that may join the run.
  static QCoro::Task<bool> runMigration(SecureStorage& store, PreferencesStore& prefs);
  static QCoro::Task<void> copyPlain(SecureStorage& store, PreferencesStore& prefs, const char* plainKey,
                                     const char* entry);
  QCoro::Task<std::optional<std::string>> readMemoised(const char* entry, std::optional<std::string> ApiConfigMemos::*memo);
  // Stores a non-empty text; otherwise removes the secure entry and the plain key.
  QCoro::Task<void> storeOrRemove(const char* entry, const char* plainKey, std::optional<std::string> value);
  // StateError "storage recovery write failed" when the plain key stays.
  void removePlain(const char* key);

  ApiConfigParts parts_;
  std::shared_ptr<ApiConfigMemos> memos_;
};

}  // namespace kq
