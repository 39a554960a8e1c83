/*
 * Commits a changed session token and refresh credential to the place where the current transport
 * mode keeps them. Both entry points refuse to work without a mode and then branch: legacy goes to
 * the secure store, any other mode to the identity operation on the key bundle. A legacy pair is
 * passed as read, transform and write steps to the identity scope's serial chain under the
 * caller's generation. Its write step calls back into the single-token save, so the token in
 * memory and the stored one are updated by the same code.
 */
#include "client/account/session/session_credentials.h"

#include <nlohmann/json.hpp>

#include "client/account/session/api_config.h"
#include "client/account/session/identity_auth_operations.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

json textOrNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Null, a missing member read with a null default and any other non-string all become none, while
// an empty string stays a value.
std::optional<std::string> optionalText(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The legacy pair {"refresh_credential", "session_token"} moves as one value on the session data's
// chain; the refresh credential takes part only when it changes.
QCoro::Task<void> applyLegacyCredentials(ApiConfig& api, std::int64_t generation,
                                         std::optional<std::string> refreshCredential,
                                         std::optional<std::string> sessionToken, bool clear) {
  // With only a token given, say "first", this is false: the credential is neither read nor
  // written, and the null standing for it in the pair never reaches the store.
  const bool withRefresh = clear || refreshCredential.has_value();
  // The read and write lambdas are coroutines whose captures live in the closure, not in the
  // coroutine frame, so the closures must outlive their runs. They hold api by reference, which
  // must last just as long.
  IdentityScopeSource::Read read = [&api, withRefresh]() -> QCoro::Task<std::optional<json>> {
    std::optional<std::string> refresh;
    if (withRefresh) refresh = co_await api.store().read(kRefreshCredentialEntry);
    const std::optional<std::string> token = co_await api.getSessionToken();
    std::optional<json> pair = json{{"refresh_credential", textOrNull(refresh)}, {"session_token", textOrNull(token)}};
    co_return pair;
  };
  IdentityScopeSource::Transform transform = [clear, refreshCredential,
                                              sessionToken](std::optional<json> current) -> std::optional<json> {
    const json read = current.value_or(json::object());
    // Clear wins over everything, then a newly given credential, then the one just read.
    std::optional<std::string> refresh =
        clear ? std::nullopt : (refreshCredential ? refreshCredential : optionalText(read.value("refresh_credential", json())));
    // The session token has no such fallback: when none is given, null goes into the pair and the
    // write step removes the stored token.
    json pair{{"refresh_credential", textOrNull(refresh)},
              {"session_token", clear ? json(nullptr) : textOrNull(sessionToken)}};
    return pair;
  };
  IdentityScopeSource::Write write = [&api, withRefresh](std::optional<json> pair) -> QCoro::Task<void> {
    const json value = pair.value_or(json::object());
    // The token goes first, so when the credential's write throws, the new token is already
    // stored.
    co_await saveV2SessionToken(api, optionalText(value.value("session_token", json())));
    if (withRefresh) co_await api.keys().saveRefreshCredential(optionalText(value.value("refresh_credential", json())));
  };
  co_await api.keys().identityScope().runSerialized(generation, std::move(read), std::move(transform),
                                                    std::move(write));
}

}  // namespace

QCoro::Task<void> applySessionCredentials(ApiConfig& api, std::int64_t generation,
                                          std::optional<std::string> refreshCredential,
                                          std::optional<std::string> sessionToken, bool clear,
                                          std::optional<std::string> owner) {
  if (!api.mode()) throw StateError("invalid client transport mode");
  if (*api.mode() == ClientBootstrapTransportMode::legacy) {
    co_await applyLegacyCredentials(api, generation, std::move(refreshCredential), std::move(sessionToken), clear);
    co_return;
  }
  // The V3 identity operation has committed its session already.
  if (sessionToken) co_return;
  // Reached for a clear or for a credential without a session; the owner and the credential travel
  // in the commit, and no token is passed.
  IdentityCommit commit;
  commit.owner = std::move(owner);
  commit.refreshCredential = std::move(refreshCredential);
  co_await IdentityAuthOperations::execute(api.keys(), clear, generation, std::nullopt, std::move(commit));
}

QCoro::Task<void> saveV2SessionToken(ApiConfig& api, std::optional<std::string> token) {
  if (!api.mode()) throw StateError("invalid client transport mode");
  if (*api.mode() != ClientBootstrapTransportMode::legacy) {
    // The generation is taken at this moment, unlike above, where the caller's own number is
    // checked.
    const std::int64_t generation = api.keys().identityScope().loginGeneration();
    const bool clear = !token.has_value();
    co_await IdentityAuthOperations::execute(api.keys(), clear, generation, std::move(token));
    co_return;
  }
  api.rememberV2SessionToken(token);
  if (token && !token->empty()) {
    co_await api.store().write(ApiConfig::kV2SessionTokenEntry, *token);
    co_return;
  }
  // The secure entry goes first; if its removal throws, the plain copy is not touched.
  co_await api.store().remove(ApiConfig::kV2SessionTokenEntry);
  // A token left in plain text must not be reported as gone.
  api.store().checkRecoveryWrite(api.prefs().remove(ApiConfig::kPlainV2SessionToken));
}

}  // namespace kq
