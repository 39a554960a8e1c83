#pragma once
// The pending key operation journal: every client identity key operation (registration or
// refresh) is written to the scope's entry of "security_client_identity_pending_operation" before
// it is sent, with its operation id, creation time, frozen request body and the RSA key pair it
// introduces. A crash, a lost answer or a restart therefore resends the same operation, and the
// panel sees one operation however often it arrives. The private key is kept in the key manager's
// integrity-tagged blob form; the whole entry is sealed like every identity slot.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/secure_storage_enums.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {

class SecureStorage;
class SecureStorageStatus;

// The stored name of a ClientIdentityOperationKind: "register" or "refresh".
std::string_view kindName(ClientIdentityOperationKind kind);
std::optional<ClientIdentityOperationKind> kindFromName(std::string_view name);
// "key-register" / "key-refresh".
std::string logicalRequestIdOf(ClientIdentityOperationKind kind);

// The key an operation introduces: a fresh RSA-2048 pair and its public key text (base64 SPKI).
struct ClientIdentityMaterial {
  std::string publicKeyText;
  RsaKeyPair keyPair;
};

struct PendingKeyOperation {
  static constexpr std::size_t kAirportIdBytes = 128;
  static constexpr std::size_t kDeviceIdBytes = 64;
  static constexpr std::size_t kKeyIdBytes = 64;
  static constexpr std::size_t kRequestIdBytes = 128;
  static constexpr std::size_t kPublicKeyBytes = 16384;

  std::string airportId;
  std::string deviceId;
  std::int64_t accountGeneration = 0;
  std::string accountOwner;
  ClientIdentityOperationKind kind = ClientIdentityOperationKind::register_;
  std::string logicalRequestId;
  std::string requestFingerprint;
  std::string operationId;
  std::int64_t operationCreatedAt = 0;
  std::string currentKey;  // the key id a refresh replaces; empty for a registration
  ClientIdentityMaterial material;
  nlohmann::ordered_json immutableRequestBody;  // the body without "timestamp" and "signature"

  // ArgumentError named after the field, StateError "invalid pending client identity operation" or
  // "invalid persisted identity request".
  void validate() const;
  // The eleven identifying values agree (the key pair follows from the public key text).
  bool sameOperation(const PendingKeyOperation& other) const;
  // A stored entry names this operation.
  bool matchesEntry(const nlohmann::ordered_json& entry) const;
  // The stored entry with all thirteen members.
  nlohmann::ordered_json toEntry(const std::string& privateKeyText) const;
};

// The members of a stored entry before its key pair is restored; FormatException for an entry
// whose members do not have their types. Stored data from disk: bounded and type-checked.
struct PendingKeyOperationFields {
  PendingKeyOperation operation;  // without its key pair
  std::string privateKeyText;
};
PendingKeyOperationFields readPendingKeyOperationFields(const nlohmann::ordered_json& entry);

// Private-key blob text to key and back (the key manager's blob form).
using ExportPrivateKey = std::function<std::string(const RsaPrivateKey&)>;
using RestorePrivateKey = std::function<RsaPrivateKey(std::string_view)>;

// The journal of one (airport id, device id). Persist and drop of every store run one at a time
// on one process-wide chain.
class PendingKeyOperationStore {
 public:
  PendingKeyOperationStore(SecureStorage& store, SecureStorageStatus& status, std::string airportId,
                           std::string deviceId, ExportPrivateKey exportKey, RestorePrivateKey restoreKey);

  // The scope's operation, none when there is none. An entry that does not parse is reported,
  // removed (only while it is still the one read) and read as none.
  QCoro::Task<std::optional<PendingKeyOperation>> read();
  // The stored operation: an existing one unchanged, else this one once it reads back.
  QCoro::Task<PendingKeyOperation> persistIfAbsent(PendingKeyOperation operation);
  // Removes the scope's entry only while it is still this operation.
  QCoro::Task<void> dropIfSame(PendingKeyOperation operation);

 private:
  QCoro::Task<std::optional<PendingKeyOperation>> readStored();
  QCoro::Task<void> discardMalformed(std::string entryText);

  SecureStorage& store_;
  SecureStorageStatus& status_;
  std::string airportId_;
  std::string deviceId_;
  ExportPrivateKey export_;
  RestorePrivateKey restore_;
};

struct PendingKeyOperationHooks {
  std::function<QCoro::Task<std::optional<PendingKeyOperation>>()> read;
  std::function<QCoro::Task<PendingKeyOperation>(PendingKeyOperation)> persistIfAbsent;
  std::function<QCoro::Task<void>(PendingKeyOperation)> drop;
  std::function<std::int64_t()> clock;  // Unix seconds
  std::function<std::string()> operationId;

  // Drops the operation while the journal still holds it.
  QCoro::Task<void> dropIfCurrent(PendingKeyOperation operation) const;
};

// The request of one operation to prepare or resume.
struct PendingKeyOperationRequest {
  std::int64_t loginGeneration = 0;
  std::string accountOwner;
  std::string airportId;
  std::string deviceId;
  ClientIdentityOperationKind kind = ClientIdentityOperationKind::register_;
  std::string currentKeyId;
  std::string logicalRequestId;
  std::function<nlohmann::ordered_json(const ClientIdentityMaterial&)> bodyBuilder;
  std::function<QCoro::Task<ClientIdentityMaterial>()> materialGenerator;
};

// The journaled operation of the request: the stored one when it resumes, else a new one that is
// journaled first.
QCoro::Task<PendingKeyOperation> preparePendingOperation(const PendingKeyOperationHooks& hooks,
                                                         PendingKeyOperationRequest request);

}  // namespace kq
