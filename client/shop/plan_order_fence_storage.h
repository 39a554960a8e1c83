#pragma once
// What the order fences need of their store: one JSON document, its field backups with their
// settle marks, quarantine of an unusable document and diagnostic events. The production one is
// the secure store's protected value "payment_plan_order_submission_fences".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/secure_storage_enums.h"
#include "client/secure_storage/backup_record.h"

namespace kq {

class SecureStorage;

struct FenceDocumentRead {
  StoredValueState state = StoredValueState::absent;
  nlohmann::ordered_json document;  // a JSON object, only with StoredValueState::value
};

// From a scope key to the time (ms) it was last settled, or none.
using FenceSettledAt = std::function<std::optional<std::int64_t>(const std::string& scopeKey)>;

class PlanOrderFenceStorage {
 public:
  virtual ~PlanOrderFenceStorage() = default;
  virtual QCoro::Task<FenceDocumentRead> readDocument() = 0;
  virtual QCoro::Task<void> writeDocument(nlohmann::ordered_json document) = 0;
  virtual QCoro::Task<void> deleteDocument() = 0;
  virtual QCoro::Task<void> waitUntilReady() = 0;
  virtual QCoro::Task<std::vector<RestorableBackup>> listBackups() = 0;
  virtual QCoro::Task<FenceSettledAt> settledAtLookup() = 0;
  virtual QCoro::Task<void> markSettled(std::string scopeKey, std::int64_t atMs) = 0;
  // Moves the stored document into its field backup; true when done.
  virtual QCoro::Task<bool> quarantine(std::string reason) = 0;
  virtual QCoro::Task<void> recordEvent(std::string name, nlohmann::ordered_json details) = 0;
};

class SecurePlanOrderFenceStorage : public PlanOrderFenceStorage {
 public:
  static constexpr const char* kDocumentKey = "payment_plan_order_submission_fences";
  explicit SecurePlanOrderFenceStorage(SecureStorage& store) : store_(store) {}

  QCoro::Task<FenceDocumentRead> readDocument() override;
  QCoro::Task<void> writeDocument(nlohmann::ordered_json document) override;
  QCoro::Task<void> deleteDocument() override;
  QCoro::Task<void> waitUntilReady() override;
  QCoro::Task<std::vector<RestorableBackup>> listBackups() override;
  QCoro::Task<FenceSettledAt> settledAtLookup() override;
  // The store keeps whole seconds: the time is floored, so a doubt keeps a later fence.
  QCoro::Task<void> markSettled(std::string scopeKey, std::int64_t atMs) override;
  QCoro::Task<bool> quarantine(std::string reason) override;
  QCoro::Task<void> recordEvent(std::string name, nlohmann::ordered_json details) override;

 private:
  SecureStorage& store_;
};

}  // namespace kq
