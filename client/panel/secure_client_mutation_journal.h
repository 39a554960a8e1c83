#pragma once
// The durable journal of client mutation records: the scope's entry of the identity slot
// "security_client_mutation_operations", {"airport", "device", "operations": {request
// fingerprint: record}}, sealed by the secure store and written only through the scoped
// compare-and-set. Persist and complete of every journal run one at a time on one process-wide
// chain; reads are not ordered, the compare-and-set catches a write between a read and its
// commit. A record this version cannot decode stays filed and blocks only its own fingerprint.
// UI thread only.
#include <functional>
#include <string>

#include "client/panel/client_mutation_store.h"

namespace kq {

class SecureStorage;
class SecureStorageStatus;

inline constexpr const char* kClientMutationSlot = "security_client_mutation_operations";

class SecureClientMutationJournal : public ClientMutationJournal {
 public:
  // Runs inside each write, after the slot was read and before its compare-and-set: where a test
  // plays a writer that gets in between.
  using AfterRead = std::function<void()>;

  SecureClientMutationJournal(SecureStorage& store, SecureStorageStatus& status, AfterRead afterRead = {});

  // Undecodable members are left out and noted once in the storage status.
  QCoro::Task<PendingClientMutations> load(std::string airportId, std::string deviceId) override;
  // StateError "client mutation operation held by a record of another version" when an undecodable
  // member holds the fingerprint, "client mutation operation persistence not durable" when the
  // record is not found filed after the write.
  QCoro::Task<ClientMutationRecord> persistOperation(std::string airportId, std::string deviceId,
                                                     ClientMutationRecord record) override;
  // Removes the scope's entry with its last record.
  QCoro::Task<void> completeOperation(std::string airportId, std::string deviceId,
                                      ClientMutationRecord record) override;

 private:
  QCoro::Task<ClientMutationRecord> persistNow(std::string airportId, std::string deviceId,
                                               ClientMutationRecord record);
  QCoro::Task<void> completeNow(std::string airportId, std::string deviceId, ClientMutationRecord record);

  SecureStorage& store_;
  SecureStorageStatus& status_;
  AfterRead afterRead_;
};

}  // namespace kq
