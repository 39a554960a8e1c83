#pragma once
// The pending client mutations of one scope (airport id, device id): reserving a record before an
// effect-class mutation is sent, and settling it once the panel's answer names it. The records live
// in a journal: the secure store's identity slot in the application (secure_client_mutation_journal.h).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/client_mutation_record.h"

namespace kq {

// StateError "client mutation request exceeds its route body budget" when the canonical text of the
// sorted params is longer than the entry allows.
void checkRouteBodyBudget(const ClientMutationCatalogueEntry& entry, const nlohmann::ordered_json& sortedParams);

// Pending records keyed by request fingerprint.
using PendingClientMutations = std::map<std::string, ClientMutationRecord>;

// Where the records of every scope are kept.
class ClientMutationJournal {
 public:
  virtual ~ClientMutationJournal() = default;
  // The decodable pending records of the scope.
  virtual QCoro::Task<PendingClientMutations> load(std::string airportId, std::string deviceId) = 0;
  // Files the record unless one is already filed under its fingerprint; the record filed now.
  virtual QCoro::Task<ClientMutationRecord> persistOperation(std::string airportId, std::string deviceId,
                                                             ClientMutationRecord record) = 0;
  // Removes the record when the filed one equals it.
  virtual QCoro::Task<void> completeOperation(std::string airportId, std::string deviceId,
                                              ClientMutationRecord record) = 0;
};

// A journal that refuses every call ("client mutation journal not available"): a composition
// without durable storage still runs check-class mutations but never an effect-class one.
class UnavailableClientMutationJournal : public ClientMutationJournal {
 public:
  QCoro::Task<PendingClientMutations> load(std::string airportId, std::string deviceId) override;
  QCoro::Task<ClientMutationRecord> persistOperation(std::string airportId, std::string deviceId,
                                                     ClientMutationRecord record) override;
  QCoro::Task<void> completeOperation(std::string airportId, std::string deviceId,
                                      ClientMutationRecord record) override;
};

class ClientMutationStore {
 public:
  static constexpr std::size_t kMaxPending = 64;

  using OperationIdSource = std::function<std::string()>;

  ClientMutationStore(ClientMutationJournal& journal, std::string airportId, std::string deviceId,
                      Clock& clock = Clock::system(), OperationIdSource newId = &ClientMutationStore::newOperationId);

  const std::string& airportId() const { return airportId_; }
  const std::string& deviceId() const { return deviceId_; }

  QCoro::Task<PendingClientMutations> load() const;
  // The record of this request: the pending one under its fingerprint (a replay keeps its
  // operation id and creation time), else a new one filed in the journal.
  QCoro::Task<ClientMutationRecord> reserveOperation(std::string accountOwner, std::string airportId, Bytes key,
                                                     std::string keyId, std::string sessionToken,
                                                     ClientMutationCatalogueEntry entry, std::string deviceId,
                                                     nlohmann::ordered_json params) const;
  // Completes the record when it is still the one filed under its fingerprint.
  QCoro::Task<void> settleOperation(ClientMutationRecord record) const;

  std::int64_t unixNowSeconds() const;
  // A random version-4 UUID.
  static std::string newOperationId();

 private:
  ClientMutationJournal* journal_;
  std::string airportId_;
  std::string deviceId_;
  Clock* clock_;
  OperationIdSource newId_;
};

}  // namespace kq
