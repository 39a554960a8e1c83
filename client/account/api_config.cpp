/*
 * Answers the session token for the transport mode: other modes ask the key manager each time,
 * while the legacy mode reads secure storage until a token is found and then serves it from
 * memory.
 */
#include "client/account/api_config.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

QCoro::Task<std::optional<std::string>> ApiConfig::getSessionToken() {
  if (!parts_.mode) throw StateError("invalid client transport mode");
  if (*parts_.mode != ClientBootstrapTransportMode::legacy) co_return co_await parts_.keys.sessionToken();
  for (const char* plain : {"api_token", "api_auth_data", "panel_cookie", kPlainV2SessionToken})
    if (parts_.prefs.contains(plain)) throw StateError("legacy credential migration not available");
  // Absence is not remembered: with no stored token, the next call reads the store again.
  if (!v2SessionToken_) rememberV2SessionToken(co_await parts_.store.read(kV2SessionTokenEntry));
  std::optional<std::string> token = v2SessionToken_;
  co_return token;
}

void ApiConfig::rememberV2SessionToken(std::optional<std::string> token) {
  if (token && token->empty()) token.reset();
  v2SessionToken_ = std::move(token);
}

}  // namespace kq
