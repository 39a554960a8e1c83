/*
 * Yields the client identity key for the current scope, reusing the stored one while it is usable
 * and otherwise registering or refreshing with the panel. Control narrows through layers:
 * ensureIdentityKey reconciles the journal entry with the stored bundle and picks the kind,
 * runKeyOperationWithReplacement falls back from a refused refresh to a registration,
 * retryOnceIfExpired repeats an expired operation, and runKeyOperation makes one exchange. The
 * layers talk through exceptions: a KeyOperationRejectedError carries the panel's code up, and
 * each layer handles its own codes and rethrows the rest. They share the key manager's cache, so a
 * step that empties it changes what later steps see.
 */
#include "client/secure_storage/identity_keys/identity_key_operations.h"

#include <QDateTime>
#include <QString>

#include "client/device/device_manager.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/request_scope.h"
#include "client/secure_storage/identity_key_bundle.h"
#include "client/secure_storage/identity_key_errors.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_operation_answer.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/telemetry/error_classification.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Doubles as a marker: isKeyOperationNetworkError compares a StateError's message with this text,
// so a throw that means "keep the entry and resend" has to use this constant and not a similar
// wording.
constexpr const char* kHttpFailure = "V3 key operation HTTP failure";

// A missing member and one that is not a string both read as empty text, so callers can compare
// without checking the type first.
std::string textOf(const json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike textOf, keeps "absent" apart from "empty": a null refresh_credential gives nullopt, while
// "" gives an empty string.
std::optional<std::string> optionalTextOf(const json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An exception_ptr can be inspected only by rethrowing it. The address returned is that of the
// exception object `error` keeps alive, not of a local copy.
template <typename E>
const E* failureAs(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// The rejection carried by a failure, else null. The pointer stays valid while `error` lives.
const KeyOperationRejectedError* rejection(const std::exception_ptr& error) {
  return failureAs<KeyOperationRejectedError>(error);
}

}  // namespace

// Decides whether a failed send becomes a KeyOperationNetworkError. The handler order matters: the
// tests catch KeyOperationNetworkError as a StateError, so its own handler must come before the
// one that compares messages, or its different text would make the answer false.
bool isKeyOperationNetworkError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeyOperationNetworkError&) {
    return true;
  } catch (const StateError& e) {
    return e.message() == kHttpFailure;
  } catch (const RhttpNetworkException&) {
    return true;
  } catch (const HttpRequestUncertainException&) {
    return true;
  } catch (const SocketException&) {
    return true;
  } catch (const TlsException&) {
    return true;
  } catch (const HttpException&) {
    return true;
  } catch (const TimeoutException&) {
    return true;
  } catch (...) {
    return false;
  }
}

IdentityKeyOperations::IdentityKeyOperations(Parts parts) : parts_(std::move(parts)) {}

std::int64_t IdentityKeyOperations::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
}

// The record is read after the key because ensureIdentityKey fills the cache on its way; a key
// without a record or with an empty key id is refused, since a later refresh has to name that id.
QCoro::Task<IssuedClientKey> IdentityKeyOperations::issue(bool forceRefresh) {
  Bytes key = co_await ensureIdentityKey(forceRefresh);
  const std::optional<ClientKeyRecord>& record = parts_.keys.currentKeyRecord();
  if (!record || record->keyId.empty()) throw StateError("V3 identity key unavailable");
  IssuedClientKey issued{std::move(key), *record};
  co_return issued;
}

// ---- before a key operation ------------------------------------------------------------------------

QCoro::Task<void> IdentityKeyOperations::settleAuthJournal(IdentityScope scope, std::optional<json> bundle) {
  // A key issued under an unresolved authentication operation could strand it: never go on unsettled.
  if (!parts_.settleAuthJournal) throw StateError("identity auth journal settlement not available");
  co_await parts_.settleAuthJournal(std::move(scope), std::move(bundle));
}

// Waits for the store to be ready before reading the flag, so that the answer does not come from a
// store that is still loading.
QCoro::Task<bool> IdentityKeyOperations::hasProvisionalDeviceId() {
  co_await parts_.store.awaitReady("device_id_provisional");
  co_return parts_.store.hasProvisionalDeviceId();
}

// ---- the cycle -----------------------------------------------------------------------------------

QCoro::Task<Bytes> IdentityKeyOperations::ensureIdentityKey(bool force) {
  KeyManager& keys = parts_.keys;
  // The device id is part of the scope and of the slot names used below, so a provisional one is
  // settled before the scope is resolved.
  if (co_await hasProvisionalDeviceId()) co_await parts_.devices.settleDeviceId();
  IdentityScope scope = co_await keys.resolveIdentityScope(true);
  PendingKeyOperationHooks hooks = keys.pendingOperationHooks(scope.airportId, scope.deviceId);
  std::optional<PendingKeyOperation> pending = co_await hooks.read();
  const std::optional<json> bundle = co_await keys.readScopedEntry(kKeyBundleSlot, scope.airportId, scope.deviceId);
  co_await parts_.keys.verifyIdentityScope(scope);
  // Emptied before the bundle is judged. From here on a present currentKeyRecord() means that the
  // bundle just read matched the scope, and the choice between refresh and registration rests on
  // that.
  keys.invalidateKeyCache();

  const bool matching = bundle && keyBundleMatchesScope(*bundle, scope);
  if (matching) {
    keys.adoptKeyBundle(*bundle);
    // completed_operation names the operation whose result the bundle holds. If the journal still
    // has that same id, the exchange is finished, and resending it would be pointless.
    if (pending && textOf(*bundle, "completed_operation") == pending->operationId &&
        pending->airportId == scope.airportId && pending->deviceId == scope.deviceId &&
        pending->accountOwner == scope.accountOwner) {
      // The bundle was written but the process ended before the entry was dropped.
      co_await hooks.dropIfCurrent(*pending);
      co_await parts_.keys.verifyIdentityScope(scope);
      pending.reset();
    }
    // Left in place, such an entry would fail the owner comparison further down on each call, as
    // its empty owner differs from the scope's. Here the restored bundle already supplies a key,
    // so the entry can go.
    if (pending && pending->airportId == scope.airportId && pending->deviceId == scope.deviceId &&
        pending->kind == ClientIdentityOperationKind::register_ && pending->accountOwner.empty() &&
        !scope.accountOwner.empty()) {
      appLog("[KeyManager] Dropping a pending V3 key registration journaled without an account owner; keeping the "
             "restored key bundle");
      co_await hooks.dropIfCurrent(*pending);
      co_await parts_.keys.verifyIdentityScope(scope);
      SecureStorageStatus::instance().noteWarning("stale_register_dropped");
      co_await parts_.store.recordStorageEvent("stale_register_dropped");
      pending.reset();
    }
    // A forced call or an unresolved entry skips the stored key. A record without expiresAt does
    // not expire here; with expiresAt 1000 the key is still returned at second 1000 and renewed
    // from 1001. An expired key keeps its record in the cache, so it leads to a refresh, not a
    // registration.
    if (!pending && !force) {
      const std::optional<ClientKeyRecord>& record = keys.currentKeyRecord();
      if (record && !(record->expiresAt && *record->expiresAt < nowSeconds())) {
        Bytes held = *keys.cachedKey();
        co_return held;
      }
    }
  }
  // A refresh is proved with the current key. With no key in the cache the entry could not be
  // completed and would end in "pending refresh proof unavailable" each time, so it is dropped and
  // the kind below becomes a registration.
  if (pending && pending->kind == ClientIdentityOperationKind::refresh && !keys.currentKeyRecord()) {
    appLog("[KeyManager] Dropping a pending V3 key refresh whose key bundle is gone; registering a replacement "
           "device key");
    co_await hooks.dropIfCurrent(*pending);
    co_await parts_.keys.verifyIdentityScope(scope);
    pending.reset();
  }
  co_await settleAuthJournal(scope, bundle);

  // An unresolved entry decides the kind, even against `force`, because it has to be settled
  // before a new operation starts.
  const ClientIdentityOperationKind kind =
      pending ? pending->kind
              : (keys.currentKeyRecord() ? ClientIdentityOperationKind::refresh : ClientIdentityOperationKind::register_);
  // An entry of another scope is not dropped here but stops the call, so its unresolved operation
  // stays in the journal.
  if (pending && (pending->airportId != scope.airportId || pending->deviceId != scope.deviceId ||
                  pending->accountOwner != scope.accountOwner))
    throw StateError("unresolved identity operation belongs to another account");
  // The proof must come from the key the journaled refresh names. An entry made under key "k1"
  // cannot be proved when the bundle now holds "k2".
  if (kind == ClientIdentityOperationKind::refresh &&
      (!keys.currentKeyRecord() || (pending && pending->currentKey != keys.currentKeyRecord()->keyId)))
    throw StateError("pending refresh proof unavailable");
  // Taken from a matching bundle alone, so a credential of another owner or device does not reach
  // the panel under this scope.
  const std::optional<std::string> credential = matching ? optionalTextOf(*bundle, "refresh_credential") : std::nullopt;
  const std::optional<std::string> qrToken = parts_.qrToken ? parts_.qrToken() : std::nullopt;

  // C++ does not allow co_await inside a catch handler, so the failure is stored and handled after
  // the block. The same pattern recurs in the methods below.
  std::exception_ptr failure;
  try {
    Bytes key = co_await runKeyOperationWithReplacement(kind, hooks, qrToken, credential, scope);
    co_return key;
  } catch (...) {
    failure = std::current_exception();
  }
  const KeyOperationRejectedError* rejected = rejection(failure);
  // With a sign-in token the credential was left out of the request, so a 4007 would say nothing
  // about it. The credential is cleared before the rethrow, which keeps the next call from
  // offering it again; the caller still gets the original rejection.
  if (rejected && rejected->code() == 4007 && !qrToken && credential)
    co_await dropRefusedRefreshCredential(scope, *credential);
  std::rethrow_exception(failure);
}

// Runs up to three rounds: the requested kind, then a registration if the refresh proof was
// rejected, then a registration without the refresh credential if that was refused with 4007. Each
// round may repeat once on 4101, so one call makes at most six exchanges. For example: refresh
// answers 1001, registration with the credential answers 4007, registration without it succeeds.
QCoro::Task<Bytes> IdentityKeyOperations::runKeyOperationWithReplacement(ClientIdentityOperationKind kind,
                                                                         PendingKeyOperationHooks hooks,
                                                                         std::optional<std::string> qrToken,
                                                                         std::optional<std::string> credential,
                                                                         IdentityScope scope) {
  std::exception_ptr failure;
  try {
    // The sign-in token goes with registrations alone. The credential is passed for a refresh too:
    // it stays out of the refresh body, but acceptKeyAnswer receives it.
    OperationInput input{kind, kind == ClientIdentityOperationKind::register_ ? qrToken : std::nullopt, credential};
    Bytes key = co_await retryOnceIfExpired(input, hooks, scope);
    co_return key;
  } catch (...) {
    failure = std::current_exception();
  }
  const KeyOperationRejectedError* rejected = rejection(failure);
  // Not every refusal of a refresh leads to a replacement. In the tests 1001 and 1003 with
  // key_proof_rejected do, while 1003 with clock_skew is passed on and its entry kept.
  if (!rejected || !rejected->isRejectedRefreshProof()) std::rethrow_exception(failure);
  appLog("[KeyManager] V3 refresh proof rejected (" + std::to_string(*rejected->code()) +
         "); registering a replacement device key");
  co_await parts_.keys.verifyIdentityScope(scope);
  // The key the proof was made with is of no further use.
  parts_.keys.invalidateKeyCache();

  // `rejected` points into the exception this releases, so it must not be read again until it is
  // reassigned below.
  failure = nullptr;
  try {
    OperationInput input{ClientIdentityOperationKind::register_, qrToken, credential};
    Bytes key = co_await retryOnceIfExpired(input, hooks, scope);
    co_return key;
  } catch (...) {
    failure = std::current_exception();
  }
  rejected = rejection(failure);
  // The last round makes sense only if the credential was really sent. Without one, or with a
  // sign-in token that took its place, the next request would be the same as the refused one.
  if (!rejected || rejected->kind() != ClientIdentityOperationKind::register_ || rejected->code() != 4007 ||
      !credential || qrToken)
    std::rethrow_exception(failure);
  appLog("[KeyManager] V3 refresh credential rejected (4007); registering a replacement device key without it");
  co_await parts_.keys.verifyIdentityScope(scope);
  OperationInput input{ClientIdentityOperationKind::register_, qrToken, std::nullopt};
  Bytes key = co_await retryOnceIfExpired(input, hooks, scope);
  co_return key;
}

// Runs the operation and repeats it once if the panel answers 4101. The repeat goes out under a
// new operation id, since the rejection has removed the old entry from the journal; a second 4101
// reaches the caller.
QCoro::Task<Bytes> IdentityKeyOperations::retryOnceIfExpired(OperationInput input, PendingKeyOperationHooks hooks,
                                                             IdentityScope scope) {
  std::exception_ptr failure;
  try {
    Bytes key = co_await runKeyOperation(input, hooks, scope);
    co_return key;
  } catch (...) {
    failure = std::current_exception();
  }
  const KeyOperationRejectedError* rejected = rejection(failure);
  if (!rejected || rejected->code() != 4101) std::rethrow_exception(failure);
  appLog("[KeyManager] V3 key operation expired (4101); retrying once with a new operation");
  co_await parts_.keys.verifyIdentityScope(scope);
  Bytes key = co_await runKeyOperation(input, hooks, scope);
  co_return key;
}

QCoro::Task<ClientIdentityMaterial> IdentityKeyOperations::generateMaterial() {
  if (parts_.materialGenerator) co_return co_await parts_.materialGenerator();
  // Captures nothing, so the worker thread touches no member of this object while the calling
  // thread goes on.
  auto generate = [] {
    ClientIdentityMaterial material;
    material.keyPair = CryptoService::generateRsaKeyPair();
    material.publicKeyText = CryptoService::encodePublicKeySpki(material.keyPair.publicKey);
    return material;
  };
  co_return co_await runOnWorker(std::move(generate), "kq-rsa-generate");
}

// One exchange from journal to cache: prepare or pick up the journaled operation, send it, judge
// the answer, write the bundle, drop the entry, fill the cache. The scope is verified again after
// the waits in between, so a result for a scope that has moved is not stored or adopted.
QCoro::Task<Bytes> IdentityKeyOperations::runKeyOperation(OperationInput input, PendingKeyOperationHooks hooks,
                                                          IdentityScope scope) {
  KeyManager& keys = parts_.keys;
  const bool registration = input.kind == ClientIdentityOperationKind::register_;
  // A registration ties the key to the device id, so a provisional id stops it here, before
  // anything is journaled or sent.
  if (registration && co_await hasProvisionalDeviceId()) throw WaivedIdentityPendingError();
  co_await parts_.keys.verifyIdentityScope(scope);
  // Copied before the waits below, together with the key hash, so that body, transcript and proof
  // key all speak of the same current key.
  const std::string currentKeyId = registration || !keys.currentKeyRecord() ? "" : keys.currentKeyRecord()->keyId;
  const std::optional<std::string> keyHash = keys.cachedKeyHash();
  if (!registration && (currentKeyId.empty() || !keyHash || keyHash->empty()))
    throw StateError("V3 refresh proof unavailable");

  PendingKeyOperationRequest request;
  request.loginGeneration = scope.loginGeneration;
  request.accountOwner = scope.accountOwner;
  request.airportId = scope.airportId;
  request.deviceId = scope.deviceId;
  request.kind = input.kind;
  request.currentKeyId = currentKeyId;
  request.logicalRequestId = logicalRequestIdOf(input.kind);
  // Builds the part of the body that is journaled and repeated on a resend. Timestamp and
  // signature are left out because they are made anew for each send. The values are captured by
  // copy, as the builder is called from another coroutine.
  request.bodyBuilder = [this, input, deviceId = scope.deviceId, currentKeyId](const ClientIdentityMaterial& material) {
    json body{{"device_id", deviceId}, {"public_key", material.publicKeyText}};
    if (input.kind == ClientIdentityOperationKind::refresh) {
      body["current_key_id"] = currentKeyId;
    } else {
      body["client_version"] = parts_.clientVersion;
      body["platform"] = parts_.platform;
      if (input.qrToken) body["qr_token"] = *input.qrToken;
      // A registration carries the sign-in token or the refresh credential, not both; the token
      // wins.
      if (input.refreshCredential && !input.qrToken) body["refresh_credential"] = *input.refreshCredential;
    }
    return body;
  };
  request.materialGenerator = [this] { return generateMaterial(); };
  // Gives back the journaled operation if one is waiting, otherwise a new one that is in the
  // journal before the request goes out. The tests see the same idempotency key on the resend
  // after a transient failure.
  PendingKeyOperation operation = co_await keys.preparePendingOperation(hooks, std::move(request));
  // acceptKeyAnswer needs this private key, so an operation without one is stopped before it is
  // sent.
  if (operation.material.keyPair.privateKey.modulus.empty() || operation.material.keyPair.privateKey.p.empty())
    throw StateError("invalid V3 RSA operation key");

  // Awaited into a named local: an await inside a conditional initialiser loses its result on g++ 12.
  HttpHeaders extension;
  if (parts_.envelopeExtensionHeaders) {
    QCoro::Task<HttpHeaders> fetching = parts_.envelopeExtensionHeaders();
    extension = co_await std::move(fetching);
  }
  co_await parts_.keys.verifyIdentityScope(scope);
  // Read once, because body and signed transcript must carry the same second; two readings could
  // fall on either side of a tick.
  const std::int64_t now = nowSeconds();
  json body = operation.immutableRequestBody;
  body["timestamp"] = now;
  HttpHeaders headers;
  // The operation id and its creation time come from the journal and not from this send, so a
  // resend shows the panel the same pair.
  setHeader(headers, "idempotency-key", operation.operationId);
  setHeader(headers, "x-client-operation-created-at", std::to_string(operation.operationCreatedAt));
  setHeader(headers, "X-Airport-ID", scope.airportId);
  setHeader(headers, "X-Device-ID", scope.deviceId);
  for (const auto& [name, value] : extension) setHeader(headers, name, value);
  if (!registration) {
    // The proof covers the new public key, the operation and the time along with the scope, so a
    // signature made for one refresh does not fit another.
    const std::optional<std::string> transcript =
        buildRefreshTranscript(scope.airportId, scope.deviceId, currentKeyId, operation.material.publicKeyText,
                               operation.operationId, operation.operationCreatedAt, now);
    if (!transcript) throw StateError("invalid V3 refresh transcript");
    // The HMAC key is the key id followed directly by the hash of the current key: id "k1" and
    // hash "ab12" give the bytes of "k1ab12". The current key itself is not sent.
    Bytes proofKey = toBytes(currentKeyId + *keyHash);
    body["current_key_id"] = currentKeyId;
    body["signature"] = hexEncode(CryptoService::hmacSha256(proofKey, std::string_view(*transcript)));
    wipe(proofKey);
  }
  // A context is made for each send, whereas the idempotency key belongs to the operation; two
  // sends of one operation therefore each have a request record of their own.
  auto context = RequestContext::create(scope.airportId + "/key_route/" + std::string(kindName(input.kind)), nullptr,
                                        parts_.clock);
  headers = context->withRequestIdHeader(headers);

  json answer;
  std::exception_ptr sendFailure;
  try {
    answer = co_await postKeyOperation(registration ? kRegisterPath : kRefreshPath, std::move(headers),
                                       std::move(body), "");
    context->markSent();
    const json& code = valueAt(answer, "code");
    // These codes leave the operation unresolved although an answer came. An answer with code 5000
    // is thrown as an HTTP failure, caught just below and turned into a KeyOperationNetworkError,
    // and the journal entry remains.
    if (code == 4290 || code == 4091 || code == 4092 || code == 5000) throw StateError(kHttpFailure);
  } catch (...) {
    sendFailure = std::current_exception();
  }
  if (sendFailure) {
    ApiAttemptTrace::noteError(context->attemptTrace(), sendFailure);
    attachRequestIdToError(sendFailure, context->ridRecord());
    // The journal entry stays: the next attempt resends the same operation.
    if (!isKeyOperationNetworkError(sendFailure)) std::rethrow_exception(sendFailure);
    std::string cause;
    try {
      std::rethrow_exception(sendFailure);
    } catch (const std::exception& e) {
      cause = errorText(e);
    }
    auto networkFailure = std::make_exception_ptr(KeyOperationNetworkError(cause));
    // The wrapper is a new exception object, so the request id attached to the original has to be
    // attached again.
    attachRequestIdToError(networkFailure, context->ridRecord());
    std::rethrow_exception(networkFailure);
  }

  const json& code = valueAt(answer, "code");
  const json& data = valueAt(answer, "data");
  // Success needs an integer 0 and an object as data. In this JSON library 0.0 compares equal to
  // 0, hence the extra type test; code 0 with null data also counts as a rejection.
  if (!(code == 0 && code.is_number_integer() && data.is_object())) {
    KeyOperationRejectedError rejected = rejectionOf(input.kind, answer);
    // Some rejections keep the entry: clock_skew leaves the refresh in place for the next call,
    // while 4101 and 4007 remove it. This has to happen before the throw, as the retrying layers
    // count on a cleared journal.
    if (rejectionDropsOperation(rejected)) co_await hooks.dropIfCurrent(operation);
    auto failure = std::make_exception_ptr(rejected);
    attachRequestIdToError(failure, context->ridRecord());
    std::rethrow_exception(failure);
  }

  AcceptedKeyAnswer accepted = acceptKeyAnswer(input.kind, data, operation.material.keyPair.privateKey,
                                               operation.operationCreatedAt, nowSeconds(), input.refreshCredential);
  WipeOnExit keyGuard(accepted.key);
  const std::optional<json> session = co_await keys.readSessionBundle();
  co_await parts_.keys.verifyIdentityScope(scope);
  // When the stored session names an owner but has no session token, the new bundle is written
  // without a refresh credential, whatever the panel returned.
  if (session && !textOf(*session, "account_owner").empty() && valueAt(*session, "session_token").is_null())
    accepted.refreshCredential.reset();
  auto sessionMember = [&session](const char* name) {
    return session && session->contains(name) ? (*session)[name] : json(nullptr);
  };
  // The new bundle replaces the old one whole, so the session members are carried over from the
  // stored one; leaving them out would lose the session with each new key. Members that are
  // missing there are written as null.
  json bundle{{"airport", scope.airportId},
              {"device", scope.deviceId},
              {"account_owner", scope.accountOwner},
              {"aes_key", base64Encode(accepted.key)},
              {"key_info", accepted.record.toJson()},
              {"aes_hash", keyHashOf(accepted.key)},
              {"refresh_credential", accepted.refreshCredential ? json(*accepted.refreshCredential) : json(nullptr)},
              {"completed_operation", operation.operationId},
              {"session_token", sessionMember("session_token")},
              {"completed_auth_operation", sessionMember("completed_auth_operation")},
              {"completed_auth_data", sessionMember("completed_auth_data")}};
  co_await parts_.keys.verifyIdentityScope(scope);

  IdentityScopeSource::Read read = [this, scope]() {
    return parts_.keys.readScopedEntry(kKeyBundleSlot, scope.airportId, scope.deviceId);
  };
  // Ignores the current value on purpose: the bundle above is already complete.
  IdentityScopeSource::Transform transform = [bundle](std::optional<json>) -> std::optional<json> { return bundle; };
  IdentityScopeSource::Write write = [this, scope, bundle](std::optional<json> value) -> QCoro::Task<void> {
    // The scope check follows a write of this new bundle; another value handed to the writer is
    // stored without it.
    const bool isNew = value && *value == bundle;
    co_await parts_.keys.writeKeyBundle(scope.airportId, scope.deviceId, std::move(value));
    if (isNew) co_await parts_.keys.verifyIdentityScope(scope);
  };
  co_await parts_.scope.runSerialized(scope.loginGeneration, std::move(read), std::move(transform), std::move(write));

  // Must come after the bundle is written. If the process ends in between, the next run finds the
  // id in completed_operation and drops the entry; in the reverse order the issued key would be
  // lost with nothing left to resend.
  co_await hooks.dropIfCurrent(operation);
  co_await parts_.keys.verifyIdentityScope(scope);
  keys.adoptKeyBundle(bundle);
  // keyGuard is bound to accepted.key until the frame ends, so the caller gets a copy of its own.
  Bytes key = accepted.key;
  co_return key;
}

// ---- sending ---------------------------------------------------------------------------------------

QCoro::Task<json> IdentityKeyOperations::postKeyOperation(std::string path, HttpHeaders headers, json body,
                                                          std::string) {
  const std::optional<std::string> base = parts_.scope.trustedApiOrigin();
  if (!base || base->empty()) throw StateError("V3 middleware unavailable");
  const HttpResponseData response = co_await parts_.http.postJson(
      *base + path, std::move(body), std::move(headers),
      std::chrono::duration_cast<std::chrono::milliseconds>(kSendTimeout));
  // Done before the status is judged, so error answers supply the server's time as well.
  noteDateHeader(response);
  // With exceptions turned off, text that is not JSON gives a discarded value. It is not an
  // object, so an HTML error page ends in one of the throws below.
  const json decoded = json::parse(response.body, nullptr, false);
  // Checked ahead of the 4xx branch, so a 429 stays a transient failure even if its body carries a
  // code.
  if (response.status == 429) throw StateError(kHttpFailure);
  if (response.status == 200) {
    if (!decoded.is_object()) throw FormatException("invalid V3 key response");
    co_return decoded;
  }
  // A 4xx answer with a nonzero integer code is the panel's verdict and goes back to be judged as
  // a rejection: status 403 with code 4007 is returned, while 404 with plain text or 400 with code
  // 0 becomes an HTTP failure.
  if (response.status >= 400 && response.status <= 499 && decoded.is_object()) {
    const json& code = valueAt(decoded, "code");
    if (code.is_number_integer() && code != 0) co_return decoded;
  }
  throw StateError(kHttpFailure);
}

// Pairs the server's time with the local time for ServerClock. A missing or unreadable header is
// skipped, so it cannot fail the key operation.
void IdentityKeyOperations::noteDateHeader(const HttpResponseData& response) const {
  const auto date = firstHeaderValue(response.headers, "date");
  if (!date) return;
  const QDateTime server = QDateTime::fromString(QString::fromStdString(*date), Qt::RFC2822Date);
  if (!server.isValid()) return;
  const auto localMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock.now().time_since_epoch()).count();
  ServerClock::instance().recordDateHeader(localMs, server.toMSecsSinceEpoch());
}

// ---- the bundle ------------------------------------------------------------------------------------

QCoro::Task<void> IdentityKeyOperations::dropRefusedRefreshCredential(IdentityScope scope, std::string credential) {
  // Best effort: a standard exception is logged by its type and swallowed, so the caller can still
  // report the rejection that led here.
  try {
    const std::optional<json> bundle =
        co_await parts_.keys.readScopedEntry(kKeyBundleSlot, scope.airportId, scope.deviceId);
    if (!bundle || !keyBundleMatchesScope(*bundle, scope) || optionalTextOf(*bundle, "refresh_credential") != credential)
      co_return;
    co_await parts_.keys.verifyIdentityScope(scope);
    IdentityScopeSource::Read read = [this, scope]() {
      return parts_.keys.readScopedEntry(kKeyBundleSlot, scope.airportId, scope.deviceId);
    };
    // Compares again inside the serialized step, because the bundle may have changed since the
    // read above. A bundle that by now has a different credential is passed through unchanged.
    IdentityScopeSource::Transform transform = [scope, credential](std::optional<json> current) -> std::optional<json> {
      if (!current || !keyBundleMatchesScope(*current, scope) ||
          optionalTextOf(*current, "refresh_credential") != credential)
        return current;
      json copy = *current;
      // Set to null rather than erased, so the member stays in the bundle; optionalTextOf reads
      // null as no credential.
      copy["refresh_credential"] = nullptr;
      return copy;
    };
    IdentityScopeSource::Write write = [this, scope](std::optional<json> value) {
      return parts_.keys.writeKeyBundle(scope.airportId, scope.deviceId, std::move(value));
    };
    co_await parts_.scope.runSerialized(scope.loginGeneration, std::move(read), std::move(transform),
                                        std::move(write));
    appLog("[KeyManager] V3 refresh credential refused (4007); dropped from the key bundle");
  } catch (const std::exception& e) {
    appLog(std::string("[KeyManager] could not drop the refused refresh credential: ") + typeid(e).name());
  }
}

}  // namespace kq
