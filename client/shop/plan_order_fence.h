#pragma once
// Keeps the checkout from placing a second order for a plan while an earlier submission's outcome
// is unknown. Fences live in one document of at most 256 records keyed by scope (airport, account,
// plan), so they survive a crash and a lost answer. Every operation first folds back fences the
// store set aside in a field backup, unless they were settled since. One lock serialises every
// operation; UI thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/async_lock.h"
#include "client/shop/plan_order_fence_document.h"
#include "client/shop/plan_order_fence_record.h"
#include "client/shop/plan_order_fence_storage.h"

namespace kq {

class Clock;

class PlanOrderFence {
 public:
  using Records = FenceRecords;

  PlanOrderFence(PlanOrderFenceStorage& storage, Clock& clock) : storage_(storage), clock_(clock) {}
  PlanOrderFence(const PlanOrderFence&) = delete;
  PlanOrderFence& operator=(const PlanOrderFence&) = delete;
  // Over the process-wide secure store.
  static PlanOrderFence& instance();

  // PlanOrderFenceActiveException (with the armed record) when the scope is fenced already.
  QCoro::Task<PlanOrderFenceRecord> arm(std::string airportScope, std::string accountScope, std::string couponCode,
                                        std::string period, std::int64_t planId);
  QCoro::Task<PlanOrderFenceRecord> recordOrderId(std::string airportScope, std::string accountScope,
                                                  std::string attemptId, std::string orderId, std::int64_t planId);
  // False when no fence was there; PlanOrderFenceStaleException for another attempt's fence.
  QCoro::Task<bool> settle(std::string airportScope, std::string accountScope, std::string attemptId,
                           std::int64_t planId);
  QCoro::Task<std::optional<PlanOrderFenceRecord>> lookup(std::string airportScope, std::string accountScope,
                                                          std::int64_t planId);
  // Started once after the first frame; never quarantines and never throws.
  QCoro::Task<void> backgroundMergeRestore();

 private:
  QCoro::Task<Records> loadRecords();
  QCoro::Task<void> mergeRestore(Records& records);
  QCoro::Task<Records> loadAndMerge();
  QCoro::Task<void> saveRecords(const Records& records);
  std::int64_t nowMs() const;

  PlanOrderFenceStorage& storage_;
  Clock& clock_;
  AsyncLock lock_;
};

}  // namespace kq
