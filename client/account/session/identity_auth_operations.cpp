/*
 * Writes the outcome of a sign-in or sign-out into the key bundle of one airport and device. The
 * scope is resolved and compared with what the caller knew, then three steps go to runSerialized:
 * read the bundle, compute its successor, write it. The last two share the computed bundle, which
 * lets the write step tell a new bundle from a restored one. The key cache is emptied only when
 * that run ends without throwing.
 */
#include "client/account/session/identity_auth_operations.h"

#include <memory>

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/secure_storage/identity_key_bundle.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The bundle with the session fields of the commit.
json committedBundle(const std::optional<json>& bundle, const IdentityScope& scope, bool isSignOut,
                     const std::optional<std::string>& token, const IdentityCommit& commit) {
  if (!bundle || !keyBundleMatchesScope(*bundle, scope))
    throw StateError("scoped key bundle unavailable for authentication");
  // This compares with the bundle read inside the serialized run, so a key replaced while the
  // request was under way is noticed here. A key_info that is not an object counts as a mismatch.
  if (commit.keyId) {
    const json& info = valueAt(*bundle, "key_info");
    if (!info.is_object() || valueAt(info, "key_id") != *commit.keyId)
      throw StateError("authentication response key was superseded");
  }
  // A given owner counts only together with a token: scope owner "a" and commit owner "b" yield
  // "b" with a token, but "a" without one.
  const std::string owner = token && commit.owner ? *commit.owner : scope.accountOwner;
  if (token && (token->empty() || owner.empty())) throw StateError("authenticated identity missing");
  json next = *bundle;
  next["account_owner"] = owner;
  next["session_token"] = token ? json(*token) : json(nullptr);
  // The copy started from the old bundle, so a field the commit leaves out keeps its earlier
  // value.
  if (commit.completedOperation) next["completed_auth_operation"] = *commit.completedOperation;
  if (commit.completedData) next["completed_auth_data"] = *commit.completedData;
  // Sign-out wins over a refresh credential in the commit. Otherwise a missing credential leaves
  // the stored one in place.
  if (isSignOut) {
    next["refresh_credential"] = nullptr;
  } else if (commit.refreshCredential) {
    next["refresh_credential"] = *commit.refreshCredential;
  }
  return next;
}

}  // namespace

QCoro::Task<void> IdentityAuthOperations::execute(KeyManager& keys, bool isSignOut, std::int64_t generation,
                                                  std::optional<std::string> sessionToken, IdentityCommit commit) {
  if (!sessionToken && !co_await keys.readSessionBundle()) co_return;
  const IdentityScope scope = co_await keys.resolveIdentityScope(sessionToken.has_value());
  if (scope.loginGeneration != generation || (commit.airportId && *commit.airportId != scope.airportId) ||
      (commit.deviceId && *commit.deviceId != scope.deviceId) ||
      (commit.airportGeneration && *commit.airportGeneration != scope.airportGeneration))
    throw UserDataSupersededException();
  if (sessionToken) {
    const PendingKeyOperationHooks pending = keys.pendingOperationHooks(scope.airportId, scope.deviceId);
    if (co_await pending.read()) throw StateError("key operation must settle before authentication");
  }

  // The write checks the scope again only after the new bundle, never after a rollback.
  auto computed = std::make_shared<std::optional<json>>();
  // The scope is captured by value but the key manager by reference, so keys must outlive the
  // whole run.
  IdentityScopeSource::Read read = [&keys, scope] {
    return keys.readScopedEntry(kKeyBundleSlot, scope.airportId, scope.deviceId);
  };
  IdentityScopeSource::Transform transform = [scope, isSignOut, sessionToken, commit,
                                              computed](std::optional<json> bundle) -> std::optional<json> {
    *computed = committedBundle(bundle, scope, isSignOut, sessionToken, commit);
    return *computed;
  };
  IdentityScopeSource::Write write = [&keys, scope, computed](std::optional<json> value) -> QCoro::Task<void> {
    // Decided before the value is moved away below. A rollback brings back the earlier bundle or
    // none at all, and must not fail on the very scope change that caused it.
    const bool isNew = value && *computed && *value == **computed;
    co_await keys.writeKeyBundle(scope.airportId, scope.deviceId, std::move(value));
    if (!isNew) co_return;
    IdentityScopeSource& source = keys.identityScope();
    // The write suspends, so the scope may have moved meanwhile; the device id is read from the
    // store again rather than taken from the captured scope.
    const std::optional<std::string> deviceId = co_await keys.identityStore().read("device_id");
    if (source.currentAirportId() != scope.airportId || source.airportGeneration() != scope.airportGeneration ||
        deviceId != scope.deviceId)
      throw StateError("client identity scope changed");
  };
  co_await keys.identityScope().runSerialized(generation, std::move(read), std::move(transform), std::move(write));
  keys.invalidateKeyCache();
}

}  // namespace kq
