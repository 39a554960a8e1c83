/*
 * Keeps a client key operation in the identity store until it is finished, so an interrupted one
 * resumes with the same key pair, operation id and request body. preparePendingOperation either
 * returns the pending operation or generates key material, builds the request, and persists it
 * through the hooks before handing it out. The store turns an operation into a JSON entry and
 * back, removes entries it cannot use, and runs its check-then-write steps on one shared queue.
 * Each write checks the current entry again inside its update function, so an entry that changed
 * since the read is left alone.
 */
#include "client/secure_storage/pending_key_operation.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kMalformedWarning = "repair[security_client_identity_pending_operation]=malformed_operation";

// One queue for all stores in the process, so a persist and a drop never interleave even from
// different instances. It is never destroyed, which keeps it usable by steps still running at
// exit.
SerialQueue& journalChain() {
  static auto* chain = new SerialQueue;
  return *chain;
}

// The reference points into the entry, which has to outlive it. An empty text passes here; whether
// it is allowed is for validate to decide.
const std::string& pendingTextMember(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) throw FormatException(std::string("invalid pending member ") + key);
  return it->get_ref<const std::string&>();
}

// A number stored as 1.0 is refused, as it does not decode to an integer.
std::int64_t integerMember(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer())
    throw FormatException(std::string("invalid pending member ") + key);
  return it->get<std::int64_t>();
}

// A missing or null owner reads as the empty text.
std::string ownerOf(const json& entry) {
  const auto it = entry.find("account_owner");
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) throw FormatException("invalid pending member account_owner");
  return it->get<std::string>();
}

// From 1 up to and including kPublicKeyBytes.
bool publicKeyTextFits(const std::string& text) {
  return !text.empty() && text.size() <= PendingKeyOperation::kPublicKeyBytes;
}

}  // namespace

std::string_view kindName(ClientIdentityOperationKind kind) { return enumName(kind); }

std::optional<ClientIdentityOperationKind> kindFromName(std::string_view name) {
  return enumFromName<ClientIdentityOperationKind>(name);
}

// Fixed for each kind, so a later try of the same kind names the same request and matches the
// pending operation.
std::string logicalRequestIdOf(ClientIdentityOperationKind kind) { return "key-" + std::string(kindName(kind)); }

// Throws at the first broken rule and changes nothing. It covers the scope, the ids, the public
// key text and the body; the private key and the account fields are not looked at.
void PendingKeyOperation::validate() const {
  requireIdentityText(airportId, kAirportIdBytes, "airportId");
  requireIdentityText(deviceId, kDeviceIdBytes, "deviceId");
  // Only a refresh must name the key it replaces. Other kinds may leave it empty, but a key that
  // is given has to be well formed.
  if (kind == ClientIdentityOperationKind::refresh || !currentKey.empty())
    requireIdentityText(currentKey, kKeyIdBytes, "currentKey");
  requireIdentityText(logicalRequestId, kRequestIdBytes, "logicalRequestId");
  requireIdentityText(requestFingerprint, kRequestIdBytes, "requestFingerprint");
  if (!isCanonicalUuid(operationId) || operationCreatedAt <= 0 || !publicKeyTextFits(material.publicKeyText))
    throw StateError("invalid pending client identity operation");
  // The body is kept and compared by fingerprint, so members that belong to a single sending have
  // no place in it. Recomputing the fingerprint ties the stored body to the one the operation was
  // created with.
  if (!immutableRequestBody.is_object() || immutableRequestBody.contains("timestamp") ||
      immutableRequestBody.contains("signature") || canonicalJsonFingerprint(immutableRequestBody) != requestFingerprint)
    throw StateError("invalid persisted identity request");
}

// Leaves out the body and the private key. The request fingerprint stands for the body, the public
// key text for the key pair.
bool PendingKeyOperation::sameOperation(const PendingKeyOperation& other) const {
  return airportId == other.airportId && deviceId == other.deviceId && accountGeneration == other.accountGeneration &&
         accountOwner == other.accountOwner && kind == other.kind && logicalRequestId == other.logicalRequestId &&
         requestFingerprint == other.requestFingerprint && operationId == other.operationId &&
         operationCreatedAt == other.operationCreatedAt && currentKey == other.currentKey &&
         material.publicKeyText == other.material.publicKeyText;
}

// Compares the plain fields without restoring any key. An entry that cannot be read matches
// nothing, so a drop based on this leaves it in place.
bool PendingKeyOperation::matchesEntry(const json& entry) const {
  try {
    const PendingKeyOperationFields stored = readPendingKeyOperationFields(entry);
    return sameOperation(stored.operation);
  } catch (const FormatException&) {
    return false;
  }
}

// The private key comes in as text because the operation itself holds only the decoded pair. The
// member names have to stay in step with readPendingKeyOperationFields, which throws on a missing
// one, the owner excepted.
json PendingKeyOperation::toEntry(const std::string& privateKeyText) const {
  return json{{"airport_id", airportId},
              {"device_id", deviceId},
              {"account_generation", accountGeneration},
              {"account_owner", accountOwner},
              {"kind", kindName(kind)},
              {"logical_request_id", logicalRequestId},
              {"request_fingerprint", requestFingerprint},
              {"operation_id", operationId},
              {"operation_created_at", operationCreatedAt},
              {"current_key", currentKey},
              {"replacement_public_key", material.publicKeyText},
              {"private_key", privateKeyText},
              {"immutable_request_body", immutableRequestBody}};
}

// Checks shape only and throws FormatException at the first bad member. The key pair is not filled
// in: the private key text is returned beside the operation, and read() restores it and matches it
// with the public key.
PendingKeyOperationFields readPendingKeyOperationFields(const json& entry) {
  if (!entry.is_object()) throw FormatException("pending key operation is not an object");
  PendingKeyOperationFields fields;
  PendingKeyOperation& op = fields.operation;
  const auto kind = kindFromName(pendingTextMember(entry, "kind"));
  if (!kind) throw FormatException("unknown pending key operation kind");
  op.kind = *kind;
  op.airportId = pendingTextMember(entry, "airport_id");
  op.deviceId = pendingTextMember(entry, "device_id");
  op.accountGeneration = integerMember(entry, "account_generation");
  op.accountOwner = ownerOf(entry);
  op.logicalRequestId = pendingTextMember(entry, "logical_request_id");
  op.requestFingerprint = pendingTextMember(entry, "request_fingerprint");
  op.operationId = pendingTextMember(entry, "operation_id");
  op.operationCreatedAt = integerMember(entry, "operation_created_at");
  op.currentKey = pendingTextMember(entry, "current_key");
  op.material.publicKeyText = pendingTextMember(entry, "replacement_public_key");
  fields.privateKeyText = pendingTextMember(entry, "private_key");
  const auto body = entry.find("immutable_request_body");
  if (body == entry.end() || !body->is_object()) throw FormatException("invalid pending member immutable_request_body");
  op.immutableRequestBody = *body;
  return fields;
}

// ---- store -------------------------------------------------------------------------------------

PendingKeyOperationStore::PendingKeyOperationStore(SecureStorage& store, SecureStorageStatus& status,
                                                   std::string airportId, std::string deviceId,
                                                   ExportPrivateKey exportKey, RestorePrivateKey restoreKey)
    : store_(store),
      status_(status),
      airportId_(std::move(airportId)),
      deviceId_(std::move(deviceId)),
      export_(std::move(exportKey)),
      restore_(std::move(restoreKey)) {}

// None means there is no entry for this airport and device, or there was one that could not be
// used and was handed on for removal. This does not go through the queue itself, because
// persistIfAbsent and dropIfSame call it from inside a queued step, which would then wait for
// itself.
QCoro::Task<std::optional<PendingKeyOperation>> PendingKeyOperationStore::read() {
  const std::optional<json> document = co_await readIdentitySlotDocument(store_, kPendingKeyOperationSlot);
  const std::optional<json> entry = findScopedEntry(document, kPendingKeyOperationSlot, airportId_, deviceId_);
  if (!entry) co_return std::nullopt;
  // Filled only on full success. C++ allows no co_await inside a catch block, so the failure is
  // carried out of the handler by leaving this empty, and the removal is awaited after it.
  std::optional<PendingKeyOperation> parsed;
  try {
    PendingKeyOperationFields fields = readPendingKeyOperationFields(*entry);
    const std::optional<RsaPublicKey> publicKey = CryptoService::parsePublicKeySpki(fields.operation.material.publicKeyText);
    if (!publicKey) throw FormatException("invalid pending RSA public key");
    RsaPrivateKey privateKey = restore_(fields.privateKeyText);
    wipe(fields.privateKeyText);
    // Both halves can be well formed and still not belong together; a pair shares its modulus. The
    // private parts are wiped by hand because the throw would otherwise just drop them.
    if (privateKey.modulus != publicKey->modulus) {
      wipe(privateKey.privateExponent);
      wipe(privateKey.p);
      wipe(privateKey.q);
      throw FormatException("pending RSA key pair mismatch");
    }
    fields.operation.material.keyPair = RsaKeyPair{*publicKey, std::move(privateKey)};
    parsed = std::move(fields.operation);
  } catch (const std::exception&) {
    // Any entry the journal cannot use is reported and removed below.
  }
  if (parsed) co_return parsed;
  // The exact text goes along so that the removal hits this entry and no newer one.
  co_await discardMalformed(entry->dump());
  co_return std::nullopt;
}

// The warning, the event and the log line come before the removal, and none of them contains the
// entry text.
QCoro::Task<void> PendingKeyOperationStore::discardMalformed(std::string entryText) {
  if (status_.noteWarning(kMalformedWarning)) {
    // Not awaited, so the removal does not wait for the journal line.
    spawnDetached(ErrorJournal::instance().append(
                      "secure_storage.identity",
                      "slot=security_client_identity_pending_operation action=repair reason=malformed_operation"),
                  "pending key operation journal line");
  }
  json fields{{"slot", kPendingKeyOperationSlot}, {"reason", "malformed_operation"}};
  co_await store_.recordStorageEvent("identity_quarantined", std::move(fields));
  appLog("[KeyManager] Removing a malformed pending key operation");
  // Returning none removes the entry, returning current keeps it. If another writer replaced the
  // entry after the read, its text differs and it stays.
  IdentityStorage::Update removeIfUnchanged = [entryText](std::optional<json> current) -> std::optional<json> {
    if (current && current->dump() == entryText) return std::nullopt;
    return current;
  };
  co_await IdentityStorage::writeScopedEntry(kPendingKeyOperationSlot, airportId_, deviceId_,
                                             std::move(removeIfUnchanged), store_);
}

// The result may be a different operation from the one passed in: an existing entry wins and the
// argument is discarded. Callers have to compare what they get back, as preparePendingOperation
// does.
QCoro::Task<PendingKeyOperation> PendingKeyOperationStore::persistIfAbsent(PendingKeyOperation operation) {
  // The step keeps its own copy of the operation but reaches the store through this, so the store
  // has to live until the step has run.
  std::function<QCoro::Task<PendingKeyOperation>()> step = [this, operation]() -> QCoro::Task<PendingKeyOperation> {
    if (std::optional<PendingKeyOperation> existing = co_await read()) co_return std::move(*existing);
    std::string privateKeyText = export_(operation.material.keyPair.privateKey);
    json entry = operation.toEntry(privateKeyText);
    wipe(privateKeyText);
    // The read above and this write are separate steps on the slot, so presence is tested once
    // more where the write happens. An entry that appeared in between is kept.
    IdentityStorage::Update keepExisting = [entry = std::move(entry)](std::optional<json> current) -> std::optional<json> {
      if (current) return current;
      return entry;
    };
    co_await IdentityStorage::writeScopedEntry(kPendingKeyOperationSlot, airportId_, deviceId_, std::move(keepExisting),
                                               store_);
    // Reading back proves that the entry is stored, decodes, and restores a matching key pair. The
    // caller gets this stored version, whichever writer it came from.
    std::optional<PendingKeyOperation> stored = co_await read();
    if (!stored) throw StateError("client identity operation persistence not durable");
    co_return std::move(*stored);
  };
  co_return co_await journalChain().enqueue(std::move(step));
}

// Does nothing when the entry is gone or belongs to another operation, so a late drop cannot
// remove a newer one.
QCoro::Task<void> PendingKeyOperationStore::dropIfSame(PendingKeyOperation operation) {
  std::function<QCoro::Task<void>()> step = [this, operation]() -> QCoro::Task<void> {
    const std::optional<PendingKeyOperation> stored = co_await read();
    if (!stored || !stored->sameOperation(operation)) co_return;
    // Tested again on the entry as it is at the write, for the same reason as in persistIfAbsent.
    IdentityStorage::Update removeIfSame = [operation](std::optional<json> current) -> std::optional<json> {
      if (current && operation.matchesEntry(*current)) return std::nullopt;
      return current;
    };
    co_await IdentityStorage::writeScopedEntry(kPendingKeyOperationSlot, airportId_, deviceId_, std::move(removeIfSame),
                                               store_);
  };
  co_await journalChain().enqueue(std::move(step));
}

// The same guard for callers that only have hooks: drop is not called at all unless the stored
// operation is this one.
QCoro::Task<void> PendingKeyOperationHooks::dropIfCurrent(PendingKeyOperation operation) const {
  const std::optional<PendingKeyOperation> stored = co_await read();
  if (stored && stored->sameOperation(operation)) co_await drop(std::move(operation));
}

// ---- prepare or resume -------------------------------------------------------------------------

QCoro::Task<PendingKeyOperation> preparePendingOperation(const PendingKeyOperationHooks& hooks,
                                                         PendingKeyOperationRequest request) {
  // The request is checked before any hook runs, so a bad one neither generates a key nor touches
  // the store. The rules are those of validate().
  requireIdentityText(request.airportId, PendingKeyOperation::kAirportIdBytes, "airportId");
  requireIdentityText(request.deviceId, PendingKeyOperation::kDeviceIdBytes, "deviceId");
  if (request.kind == ClientIdentityOperationKind::refresh || !request.currentKeyId.empty())
    requireIdentityText(request.currentKeyId, PendingKeyOperation::kKeyIdBytes, "currentKey");
  requireIdentityText(request.logicalRequestId, PendingKeyOperation::kRequestIdBytes, "logicalRequestId");

  // Resuming returns the stored operation with its own id, creation time and key; neither the
  // generator nor the body builder runs.
  if (std::optional<PendingKeyOperation> pending = co_await hooks.read()) {
    if (pending->airportId != request.airportId || pending->deviceId != request.deviceId)
      throw StateError("pending client identity operation scope mismatch");
    // The login generation is not part of this test. An operation resumed after it changed still
    // carries the generation it was created with.
    if (pending->accountOwner != request.accountOwner || pending->currentKey != request.currentKeyId ||
        pending->logicalRequestId != request.logicalRequestId || pending->kind != request.kind)
      throw StateError("pending client identity operation request mismatch");
    // Covers what the comparisons above do not, above all that the stored body still has its
    // fingerprint.
    pending->validate();
    co_return std::move(*pending);
  }

  PendingKeyOperation operation;
  // The material comes first because the body is built from it.
  operation.material = co_await request.materialGenerator();
  json body = request.bodyBuilder(operation.material);
  // Taken before the body is moved into the operation further down.
  operation.requestFingerprint = canonicalJsonFingerprint(body);
  operation.operationCreatedAt = hooks.clock();
  if (operation.operationCreatedAt < 1) throw StateError("invalid operation creation time");
  operation.operationId = hooks.operationId();
  operation.immutableRequestBody = std::move(body);
  operation.airportId = request.airportId;
  operation.deviceId = request.deviceId;
  operation.accountGeneration = request.loginGeneration;
  operation.accountOwner = request.accountOwner;
  operation.kind = request.kind;
  operation.logicalRequestId = request.logicalRequestId;
  operation.currentKey = request.currentKeyId;
  // Runs before the persist, so an operation that breaks the rules is never stored.
  operation.validate();

  PendingKeyOperation stored = co_await hooks.persistIfAbsent(std::move(operation));
  // The hook may hand back an operation that another caller stored first, so each scope and
  // request field is compared again, here including the login generation.
  if (stored.airportId != request.airportId || stored.deviceId != request.deviceId ||
      stored.accountGeneration != request.loginGeneration || stored.accountOwner != request.accountOwner ||
      stored.currentKey != request.currentKeyId || stored.logicalRequestId != request.logicalRequestId ||
      stored.kind != request.kind)
    throw StateError("persisted client identity operation scope mismatch");
  stored.validate();
  // Builds the body afresh from the stored key material and compares fingerprints. A stored
  // operation for the same scope whose body would differ today is refused. The builder therefore
  // has to give the same body for the same material; a time or random value in it would fail here
  // even for the operation just stored.
  if (canonicalJsonFingerprint(request.bodyBuilder(stored.material)) != stored.requestFingerprint)
    throw StateError("persisted client identity request conflict");
  co_return stored;
}

}  // namespace kq
