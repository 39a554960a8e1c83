/*
 * Carries an identity action from the queue to a committed session. run() lines actions up;
 * performIdentityAction() captures the scope, settles an owed sign-out before a sign-in, and has
 * prepareOperation() choose between a stored answer and a journal record to send. The answer is
 * committed to the key bundle before the record is removed, so an interruption leaves either a
 * record to resend or a bundle that proves the commit. pendingSignOut_ stands in for the journal
 * when a sign-out could not be written. guard() is repeated between the waits, because the airport
 * or the login can change during each of them.
 */
#include "client/account/session/client_auth_lifecycle.h"

#include <chrono>
#include <exception>
#include <functional>

#include "client/account/session/identity_auth_operations.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/query_route.h"
#include "client/secure_storage/auth_answer.h"
#include "client/secure_storage/auth_journal.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kSignOut = "auth.logout";

// A value that is not a string equals nothing, not even an empty `expected`: an owner stored as
// null does not match the owner "".
bool textEquals(const json& object, const char* name, const std::string& expected) {
  const json& value = valueAt(object, name);
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

std::string textOf(const json& object, const char* name) {
  const json& value = valueAt(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The panel says the session or the operation is gone already: a sign-out needs no resend.
bool endsSignOut(const EncryptedHttpException& e) {
  // 4001 and 4003 are in endsOperation but not here. With those answers the sign-out's record is
  // removed, yet the sign-in that was waiting for it still fails with the panel's error.
  return e.isBusinessError() && (e.code() == 2001 || e.code() == 2002 || e.code() == 4100);
}

// Business answers that end an operation for good: its record goes.
bool endsOperation(const EncryptedHttpException& e) {
  const int code = e.code();
  // 1001 is not in the list, since a refused key has its own path in performIdentityAction.
  return e.isBusinessError() && (code == 2001 || code == 2002 || code == 4001 || code == 4003 || code == 4100);
}

}  // namespace

bool isIdentityAction(const std::string& action) {
  return action == "auth.login" || action == "auth.register" || action == "auth.token_login" || action == kSignOut;
}

json sortedAuthParameters(const json& parameters) {
  if (!parameters.is_object()) return parameters;
  json sorted = json::object();
  // ordered_json keeps insertion order, so inserting by sorted name fixes the dumped text.
  // {"k":…,"e":…} and {"e":…,"k":…} both become e, k and give one fingerprint; otherwise a repeat
  // with reordered members would look like a new request.
  for (const std::string& name : canonicalKeyOrder(parameters)) sorted[name] = parameters.at(name);
  return sorted;
}

std::string authOperationFingerprint(const Bytes& key, const std::string& action, const json& parameters,
                                     const json& session) {
  // The text has the form ["auth.login",{"e":…,"k":…},null]. Callers pass parameters already
  // sorted, as nothing is sorted here. dump() throws on a string that is not valid UTF-8.
  const std::string text = json::array({json(action), parameters, session}).dump();
  return hexEncode(CryptoService::hmacSha256(key, std::string_view(text)));
}

ClientAuthLifecycle::ClientAuthLifecycle(ClientAuthLifecycleParts parts) : parts_(parts) {}

std::int64_t ClientAuthLifecycle::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
}

QCoro::Task<json> ClientAuthLifecycle::run(std::string action, json parameters, std::int64_t generation) {
  if (!isIdentityAction(action)) throw ArgumentError("unsupported identity action");
  ++inFlight_;
  // The closure holds its own copies, because the queue may start it long after the call. It keeps
  // a bare `this`, so the lifecycle must outlive its queued actions.
  std::function<QCoro::Task<json>()> body = [this, action, parameters, generation] {
    return performIdentityAction(action, parameters, generation);
  };
  std::optional<json> data;
  std::exception_ptr failure;
  // The failure is held back until the count is lowered, so inFlight_ falls on both ways out.
  try {
    data = co_await tail_.enqueue(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  --inFlight_;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*data);
}

QCoro::Task<IdentityActionScope> ClientAuthLifecycle::captureScope(std::int64_t generation) {
  IdentityActionScope scope;
  scope.airportId = parts_.scope.currentAirportId();
  scope.airportGeneration = parts_.scope.airportGeneration();
  // This is the caller's generation, not the current one. An action that waited in the queue while
  // a newer login began therefore fails at its first guard, before anything is read from the
  // journal or sent.
  scope.loginGeneration = generation;
  scope.deviceId = (co_await parts_.store.read("device_id")).value_or("");
  co_return scope;
}

void ClientAuthLifecycle::guard(const IdentityActionScope& scope) const {
  // The id alone would miss a switch to another airport and back, where the id is equal again but
  // the generation can differ. The device id is not compared here; it goes into the request as
  // expectedDeviceId.
  if (parts_.scope.currentAirportId() != scope.airportId || parts_.scope.airportGeneration() != scope.airportGeneration ||
      parts_.scope.loginGeneration() != scope.loginGeneration)
    throw UserDataSupersededException();
}

QCoro::Task<void> ClientAuthLifecycle::removeRecordIfCurrent(const IdentityActionScope& scope, std::string operationId) {
  const IdentityActionScope captured = scope;
  std::function<void()> check = [this, captured] { guard(captured); };
  co_await AuthJournal::removeRecordIfCurrent(parts_.store, captured.airportId, captured.deviceId,
                                              std::move(operationId), std::move(check));
}

QCoro::Task<json> ClientAuthLifecycle::performIdentityAction(std::string action, json parameters,
                                                            std::int64_t generation, bool retry) {
  const IdentityActionScope scope = co_await captureScope(generation);
  guard(scope);
  if (scope.deviceId.empty() || !parts_.scope.trustedApiOrigin()) throw StateError("V3 identity scope unavailable");
  const bool signOut = action == kSignOut;
  // A sign-out skips this step, because finishPendingSignOut itself calls this method with a
  // sign-out and would otherwise recurse.
  if (!signOut) co_await finishPendingSignOut(scope);

  const json sorted = sortedAuthParameters(parameters);
  std::function<QCoro::Task<Prepared>(Bytes, std::string)> prepare = [this, action, sorted, scope](
                                                                         Bytes key, std::string keyId) {
    return prepareOperation(action, sorted, scope, std::move(key), std::move(keyId));
  };
  // Only the preparation runs inside withIdentityKey; the request goes out after it. The key may
  // change in between, which is why the key id is kept and passed on as expectedKeyId.
  const Prepared prepared = co_await parts_.keys.withIdentityKey<Prepared>(std::move(prepare));
  if (prepared.completed) {
    guard(scope);
    json completed = *prepared.completed;
    co_return completed;
  }
  // The record may have been read back from storage, so its id and time are checked before they go
  // into headers. A malformed one ends the action without being sent.
  const json& id = valueAt(*prepared.record, "id");
  const json& createdAt = valueAt(*prepared.record, "created_at");
  if (!id.is_string() || !createdAt.is_number_integer() || createdAt.get<std::int64_t>() <= 0)
    throw StateError("identity operation malformed");
  guard(scope);

  const std::string operationId = id.get<std::string>();
  const std::int64_t created = createdAt.get<std::int64_t>();
  // "s" comes from the record and not from the bundle, since a resent sign-out must name a session
  // whose local token is already gone. "t" is new on each send, while "o" repeats the original id
  // and creation time.
  json body{{"v", 2},
            {"a", action},
            {"p", sorted},
            {"s", valueAt(*prepared.record, "session")},
            {"t", nowSeconds()},
            {"o", {{"id", operationId}, {"created_at", created}}}};
  PanelQueryOptions options;
  // The record is bound to one key id by its key_id and fingerprint. A refresh inside the HTTP
  // client would resend it under a key it does not name, so the refresh is done below with a new
  // record.
  options.allowKeyRefresh = false;
  options.expectedDeviceId = scope.deviceId;
  options.expectedKeyId = prepared.keyId;
  options.extraHeaders = {{"idempotency-key", operationId}, {"x-client-operation-created-at", std::to_string(created)}};
  options.answerTextCheck = checkV3AuthAnswer;
  json answer;
  // C++ allows no co_await inside a catch handler, so the handler just notes what happened and the
  // waits follow after it.
  std::exception_ptr failure;
  bool keyRefused = false;
  bool ended = false;
  try {
    answer = co_await parts_.http.sendQuery(std::move(body), true, signOut ? kV3QueryPath : kPreAuthQueryPath,
                                            generation, scope.airportId, std::move(options));
  } catch (const EncryptedHttpException& e) {
    failure = std::current_exception();
    // On the retry a second 1001 is an ordinary failure: it is not in endsOperation either, so the
    // record stays and the error goes to the caller.
    keyRefused = e.code() == 1001 && !retry;
    ended = endsOperation(e);
  }
  // Any other failure (the network, an uncertain outcome) leaves the record: the next run resends it.
  if (keyRefused) {
    // The record goes before the refresh, because the key is not rotated while the journal holds
    // an operation begun under it. The retry then finds no record and creates one with a new id.
    guard(scope);
    co_await removeRecordIfCurrent(scope, operationId);
    const bool refreshed = co_await parts_.keys.tryRefreshKey();
    guard(scope);
    const auto& record = parts_.keys.currentKeyRecord();
    // A refresh that failed or brought the same key id would meet the same refusal, so the first
    // 1001 is reported instead of sending again.
    if (!refreshed || !record || record->keyId == prepared.keyId) std::rethrow_exception(failure);
    appLog("[ClientAuthLifecycle] " + action + " answered 1001; sending it once more under the refreshed key");
    // Called directly and not through run(): this action still occupies the queue, and an action
    // queued behind it could not start until it ended.
    co_return co_await performIdentityAction(action, parameters, generation, true);
  }
  if (failure) {
    if (ended) {
      // If the scope moved meanwhile, the superseded error replaces the panel's, and the record is
      // left alone.
      guard(scope);
      co_await removeRecordIfCurrent(scope, operationId);
    }
    std::rethrow_exception(failure);
  }

  guard(scope);
  const json data = valueAt(answer, "d");
  if (!data.is_object()) throw FormatException("invalid V3 authentication response");
  std::optional<std::string> token;
  IdentityCommit commit;
  if (!signOut) {
    // Unusable credentials throw here, ahead of the commit, so the bundle keeps its old state and
    // the record stays journaled.
    V3SignInCredentials credentials = readV3SignInCredentials(data);
    token = std::move(credentials.sessionToken);
    commit.owner = std::move(credentials.userId);
    commit.refreshCredential = std::move(credentials.refreshCredential);
  }
  commit.airportId = scope.airportId;
  commit.deviceId = scope.deviceId;
  commit.airportGeneration = scope.airportGeneration;
  commit.keyId = prepared.keyId;
  // The id and the answer are stored together with the session. prepareOperation later compares
  // this id with a surviving record to tell a finished operation from one to resend.
  commit.completedOperation = operationId;
  commit.completedData = data;
  co_await IdentityAuthOperations::execute(parts_.keys, signOut, generation, std::move(token), std::move(commit));
  guard(scope);
  co_await removeRecordIfCurrent(scope, operationId);
  guard(scope);
  co_return data;
}

QCoro::Task<void> ClientAuthLifecycle::finishPendingSignOut(const IdentityActionScope& scope) {
  // A token still in the bundle means the local session has not been ended, and nothing is resent
  // on that path.
  if (co_await parts_.keys.sessionToken()) co_return;
  guard(scope);
  const std::optional<json> journal = co_await readAuthJournal(parts_.store);
  guard(scope);
  std::optional<json> record = authJournalRecord(journal, scope.airportId, scope.deviceId);
  const bool fromJournal = record.has_value();
  // The journal comes first; the copy in memory is used when the journal has no record for this
  // airport and device.
  if (!record) record = pendingSignOut_;
  if (!record) co_return;
  const std::string owner = (co_await parts_.keys.accountOwner()).value_or("");
  guard(scope);
  // A record of another action, scope or owner is left untouched and the sign-in goes on.
  // prepareOperation reads the journal again and decides what becomes of it.
  if (!record->is_object() || !textEquals(*record, "action", kSignOut) ||
      !textEquals(*record, "airport", scope.airportId) || !textEquals(*record, "device", scope.deviceId) ||
      !textEquals(*record, "owner", owner))
    co_return;

  guard(scope);
  std::exception_ptr failure;
  bool givenUp = false;
  try {
    // The empty parameters matter: the fingerprint covers them, so a record made with others would
    // not match and would not be resent. The direct call keeps the sign-out within the waiting
    // sign-in's turn in the queue.
    co_await performIdentityAction(kSignOut, json::object(), scope.loginGeneration);
    co_return;
  } catch (const EncryptedHttpException& e) {
    if (!endsSignOut(e)) failure = std::current_exception();
  } catch (...) {
    // Only a sign-out held in memory alone may be given up on a failure outside the panel.
    if (fromJournal || !pendingSignOut_) {
      failure = std::current_exception();
    } else {
      pendingSignOut_.reset();
      givenUp = true;
    }
  }
  if (failure) std::rethrow_exception(failure);
  appLog(givenUp ? "[ClientAuthLifecycle] gave up the sign-out that could not be journaled"
                 : "[ClientAuthLifecycle] the unresolved sign-out had already ended on the panel");
}

QCoro::Task<ClientAuthLifecycle::Prepared> ClientAuthLifecycle::prepareOperation(std::string action, json parameters,
                                                                                 IdentityActionScope scope, Bytes key,
                                                                                 std::string keyId) {
  WipeOnExit wipeKey(key);
  const bool signOut = action == kSignOut;
  const std::string owner = (co_await parts_.keys.accountOwner()).value_or("");
  json session = nullptr;
  if (signOut) {
    const std::optional<std::string> token = co_await parts_.keys.sessionToken();
    if (token) session = *token;
  }
  // The sign-out in memory counts for its own airport, device and owner. One of another owner is
  // dropped; for the same owner it supplies the session token when the local one is already
  // cleared.
  if (signOut && pendingSignOut_ && textEquals(*pendingSignOut_, "airport", scope.airportId) &&
      textEquals(*pendingSignOut_, "device", scope.deviceId)) {
    if (!textEquals(*pendingSignOut_, "owner", owner)) {
      pendingSignOut_.reset();
    } else if (session.is_null()) {
      session = valueAt(*pendingSignOut_, "session");
    }
  }
  guard(scope);
  const std::optional<json> journal = co_await readAuthJournal(parts_.store);
  std::optional<json> record = authJournalRecord(journal, scope.airportId, scope.deviceId);
  if (record && !record->is_object()) throw StateError("identity journal malformed");
  const std::optional<json> bundle =
      co_await parts_.keys.readScopedEntry(kKeyBundleSlot, scope.airportId, scope.deviceId);
  guard(scope);

  // The fingerprint is computed with the record's own session, not the current one. A journaled
  // sign-out thus still matches after the local token is gone, while an altered session, other
  // parameters or another key make it differ.
  const auto sameRequest = [&](const json& r) {
    return textEquals(r, "action", action) && textEquals(r, "key_id", keyId) &&
           textEquals(r, "fingerprint", authOperationFingerprint(key, action, parameters, valueAt(r, "session")));
  };
  // The bundle naming the record's id proves the commit, so the record goes in both cases below.
  // If the stored answer does not fit this request, the code continues as if there had been no
  // record.
  if (record && bundle && textEquals(*bundle, "completed_auth_operation", textOf(*record, "id"))) {
    // Committed before the process could remove the record.
    co_await removeRecordIfCurrent(scope, textOf(*record, "id"));
    const json& data = valueAt(*bundle, "completed_auth_data");
    // A stored sign-in answer is reused only while its token is still the bundle's session token.
    // After a sign-out or another session it would hand back a session that no longer holds.
    if (sameRequest(*record) && data.is_object() &&
        (signOut || valueAt(data, "s") == valueAt(*bundle, "session_token"))) {
      co_return Prepared{data, std::nullopt, keyId};
    }
    record.reset();
  }
  // An unresolved sign-in with one password followed by a try with another has the same owner but
  // a different fingerprint. The old record is dropped and the new try gets its own operation id.
  if (record && !(textEquals(*record, "owner", owner) && sameRequest(*record))) {
    // The recorded action is logged by name only if it is one of the known four, so other text
    // from storage does not reach the log.
    const std::string recorded = textOf(*record, "action");
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    appLog("[ClientAuthLifecycle] dropping unresolved " + (isIdentityAction(recorded) ? recorded : "unknown") +
           " operation that no longer matches this request (owner=" + flag(textEquals(*record, "owner", owner)) +
           " action=" + flag(recorded == action) + " key=" + flag(textEquals(*record, "key_id", keyId)) + ")");
    co_await removeRecordIfCurrent(scope, textOf(*record, "id"));
    record.reset();
  }
  // A journaled record rules this exit out even without a token, because it carries the session
  // that still has to be revoked.
  if (signOut && session.is_null() && !record) {
    // Nothing to revoke. A marker still set was left by an end between the journal's last write
    // and its own removal: it goes now that the journal holds no sign-out.
    co_await parts_.store.syncLogoutRevocationMarker(journal);
    co_return Prepared{json::object(), std::nullopt, keyId};
  }

  if (!record) {
    // The id and creation time are fixed here once. A later run that finds this record sends the
    // same pair, which lets the panel recognise the operation.
    json created{{"id", newUuidV4()},
                 {"created_at", nowSeconds()},
                 {"airport", scope.airportId},
                 {"device", scope.deviceId},
                 {"owner", owner},
                 {"action", action},
                 {"key_id", keyId},
                 {"session", session},
                 {"fingerprint", authOperationFingerprint(key, action, parameters, session)}};
    guard(scope);
    std::function<void()> check = [this, scope] { guard(scope); };
    try {
      co_await AuthJournal::putRecord(parts_.store, scope.airportId, scope.deviceId, created, std::move(check));
    } catch (...) {
      // Kept in memory, so that the sign-out is still revoked before the next sign-in.
      if (signOut) pendingSignOut_ = created;
      // The sign-out still fails for its caller; the copy in memory does not count as success.
      throw;
    }
    record = std::move(created);
  }
  // A record just created passes by construction. For one read from the journal, this is where its
  // airport and device fields are first compared with the scope.
  if (!textEquals(*record, "airport", scope.airportId) || !textEquals(*record, "device", scope.deviceId) ||
      !textEquals(*record, "owner", owner) || !sameRequest(*record))
    throw StateError("an unresolved authentication operation requires its original account and input");
  // Cleared only now that the journal holds the sign-out, so it is at no point without a copy.
  if (signOut) pendingSignOut_.reset();
  co_return Prepared{std::nullopt, std::move(record), keyId};
}

}  // namespace kq
