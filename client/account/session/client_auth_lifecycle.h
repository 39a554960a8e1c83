#pragma once
// The V3 identity actions ("auth.login", "auth.register", "auth.token_login", "auth.logout") as
// journaled, idempotent operations. Each is written to the authentication operations journal
// (auth_journal.h) before anything is sent, sent with its operation id as "idempotency-key" and
// "o"."id", committed into the scope's key bundle together with that id, and only then removed from
// the journal. A lost answer or a crash is repaired by running the same request again: the same
// operation goes out once more, or the bundle shows it committed and its stored answer comes back
// without a request. A sign-out that has not reached the panel stays journaled and is sent again
// before the next sign-in of the same account.
//
// Actions run strictly one at a time. Each captures its scope (airport id, airport generation,
// device id, the caller's login generation) and checks it after every wait; a moved scope ends it
// with UserDataSupersededException, leaving its journal record for the next run. The journal
// holds the request's fingerprint, never its parameters, and nothing here logs a token, a
// credential or a parameter. UI thread only.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

class Clock;
class EncryptedHttpClient;
class IdentityScopeSource;
class KeyManager;
class SecureStorage;

struct ClientAuthLifecycleParts {
  KeyManager& keys;
  SecureStorage& store;
  // The airport id and generation, the login generation, the trusted API origin and the session
  // data's serial chain.
  IdentityScopeSource& scope;
  EncryptedHttpClient& http;
  Clock& clock;
};

// The scope of one identity action, taken when it starts.
struct IdentityActionScope {
  std::string airportId;
  std::int64_t airportGeneration = 0;
  std::string deviceId;
  std::int64_t loginGeneration = 0;
};

// Lower-case hex HMAC-SHA-256 under the identity key of the JSON text of [action, parameters,
// session]: binds a journal record to one request under one key.
std::string authOperationFingerprint(const Bytes& key, const std::string& action,
                                     const nlohmann::ordered_json& parameters, const nlohmann::ordered_json& session);
// A copy of the parameters with their members in ascending order of their names (UTF-16 code
// units; the top level only): what is sent as "p" and what the fingerprint covers.
nlohmann::ordered_json sortedAuthParameters(const nlohmann::ordered_json& parameters);

class ClientAuthLifecycle {
 public:
  explicit ClientAuthLifecycle(ClientAuthLifecycleParts parts);
  ClientAuthLifecycle(const ClientAuthLifecycle&) = delete;
  ClientAuthLifecycle& operator=(const ClientAuthLifecycle&) = delete;
  // The process-wide lifecycle over the production key manager, store and panel client.
  static ClientAuthLifecycle& instance();

  // The answer's data object (the stored one of an operation already committed, {} for a sign-out
  // with nothing to revoke). ArgumentError "unsupported identity action" for any other action.
  QCoro::Task<nlohmann::ordered_json> run(std::string action, nlohmann::ordered_json parameters,
                                          std::int64_t generation);
  // Actions queued or running.
  int inFlight() const { return inFlight_; }
  // A sign-out whose journal record could not be written, kept to be revoked later in the process.
  const std::optional<nlohmann::ordered_json>& pendingSignOut() const { return pendingSignOut_; }

  // The body of one action; `retry` after a 1001 answer has brought a new key.
  QCoro::Task<nlohmann::ordered_json> performIdentityAction(std::string action, nlohmann::ordered_json parameters,
                                                            std::int64_t generation, bool retry = false);

  // What the prepare step decided: the data of an operation already completed, or the record to
  // send with the key id it was prepared under.
  struct Prepared {
    std::optional<nlohmann::ordered_json> completed;
    std::optional<nlohmann::ordered_json> record;
    std::string keyId;
  };
  // Under the key lock, with the identity key and its id.
  QCoro::Task<Prepared> prepareOperation(std::string action, nlohmann::ordered_json parameters,
                                         IdentityActionScope scope, Bytes key, std::string keyId);

 private:
  QCoro::Task<IdentityActionScope> captureScope(std::int64_t generation);
  // UserDataSupersededException unless the airport id, its generation and the login generation
  // are still those of the scope.
  void guard(const IdentityActionScope& scope) const;
  QCoro::Task<void> finishPendingSignOut(const IdentityActionScope& scope);
  QCoro::Task<void> removeRecordIfCurrent(const IdentityActionScope& scope, std::string operationId);
  std::int64_t nowSeconds() const;

  ClientAuthLifecycleParts parts_;
  SerialQueue tail_;
  int inFlight_ = 0;
  std::optional<nlohmann::ordered_json> pendingSignOut_;
};

// One of "auth.login", "auth.register", "auth.token_login", "auth.logout".
bool isIdentityAction(const std::string& action);

}  // namespace kq
