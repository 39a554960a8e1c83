#pragma once
// The client identity key cycle of the V3 transport: the key that seals every panel request is
// issued by the panel for one airport, one device and one account owner, registered with
// "/api/v3/client/key/register" and renewed with "/api/v3/client/key/refresh" under a proof of
// the current key. Each operation is journaled before it is sent and resent unchanged until the
// panel settles it; the result goes to the scope's key bundle, and the key manager's cache is
// filled from the bundle. Every wait is followed by a scope check, so work of a scope that moved
// (airport, device, owner, login) is abandoned.
//
// The key manager runs it behind its key lock (KeyManager::runExclusive), one operation at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/build_config.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/pending_key_operation.h"

namespace kq {

class Clock;
class DeviceManager;
class SecureStorage;

class IdentityKeyOperations : public ClientKeyIssuer {
 public:
  static constexpr std::chrono::seconds kSendTimeout{20};
  static constexpr const char* kRegisterPath = "/api/v3/client/key/register";
  static constexpr const char* kRefreshPath = "/api/v3/client/key/refresh";

  struct Parts {
    KeyManager& keys;
    SecureStorage& store;
    IdentityScopeSource& scope;
    RhttpClient& http;
    DeviceManager& devices;
    Clock& clock;
    // "X-KQ-Envelope-Ext" when the envelope extension is available; none by default.
    std::function<QCoro::Task<HttpHeaders>()> envelopeExtensionHeaders;
    // The sign-in token of a deep-link token sign-in running now; none by default.
    std::function<std::optional<std::string>()> qrToken;
    // Settles the scope's authentication operations journal (given the scope's key bundle as
    // read) before a key operation: KeyManager::settleAuthJournal. Without it no key operation
    // starts.
    std::function<QCoro::Task<void>(IdentityScope, std::optional<nlohmann::ordered_json>)> settleAuthJournal;
    // A fresh RSA-2048 pair and its public key text; by default generated on a worker.
    std::function<QCoro::Task<ClientIdentityMaterial>()> materialGenerator;
    std::string platform = "linux";
    std::string clientVersion = std::string(build::kAppVersion);
  };

  explicit IdentityKeyOperations(Parts parts);

  // The whole cycle behind KeyManager::ensureIdentityKey: the cached key of a matching bundle,
  // else the pending or a new registration or refresh.
  QCoro::Task<IssuedClientKey> issue(bool forceRefresh) override;

 private:
  struct OperationInput {
    ClientIdentityOperationKind kind;
    std::optional<std::string> qrToken;
    std::optional<std::string> refreshCredential;
  };

  QCoro::Task<Bytes> ensureIdentityKey(bool force);
  QCoro::Task<Bytes> runKeyOperationWithReplacement(ClientIdentityOperationKind kind, PendingKeyOperationHooks hooks,
                                                    std::optional<std::string> qrToken,
                                                    std::optional<std::string> refreshCredential, IdentityScope scope);
  QCoro::Task<Bytes> retryOnceIfExpired(OperationInput input, PendingKeyOperationHooks hooks, IdentityScope scope);
  QCoro::Task<Bytes> runKeyOperation(OperationInput input, PendingKeyOperationHooks hooks, IdentityScope scope);
  QCoro::Task<nlohmann::ordered_json> postKeyOperation(std::string path, HttpHeaders headers,
                                                       nlohmann::ordered_json body, std::string requestId);
  QCoro::Task<void> dropRefusedRefreshCredential(IdentityScope scope, std::string credential);
  QCoro::Task<void> settleAuthJournal(IdentityScope scope, std::optional<nlohmann::ordered_json> bundle);
  QCoro::Task<bool> hasProvisionalDeviceId();
  QCoro::Task<ClientIdentityMaterial> generateMaterial();
  void noteDateHeader(const HttpResponseData& response) const;
  std::int64_t nowSeconds() const;

  Parts parts_;
};

// Transport failures, HTTP failures and time-outs: the entry is kept and resent.
bool isKeyOperationNetworkError(const std::exception_ptr& error);

}  // namespace kq
