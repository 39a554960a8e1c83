#pragma once
// Anomaly events waiting to be reported: every five minutes the unreported ones go to the delivery
// step as one batch, and once that report is done the list is pruned: an event leaves with the
// flush that reported it, or with the flush of its third failed delivery. Nothing in this build
// records an event, and there is no destination for a batch: the production delivery fails with
// "not available", so a recorded event would only count its retries and leave.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

struct AnomalyEvent {
  nlohmann::ordered_json content;
  bool reported = false;
  int retryCount = 0;
};

// Delivers the contents of one batch; throws when the batch did not get through.
using AnomalyDelivery = std::function<QCoro::Task<void>(std::vector<nlohmann::ordered_json> events)>;

class AnomalyEventService {
 public:
  using Events = std::vector<std::shared_ptr<AnomalyEvent>>;
  using BatchReported = std::function<void(const Events& batch)>;
  static constexpr std::chrono::minutes kFlushInterval{5};
  static constexpr int kMaxRetries = 3;

  // Starts the flush timer on `clock`.
  AnomalyEventService(Clock& clock, AnomalyDelivery deliver);
  // The delivery of this build: no destination exists, so every batch fails.
  static AnomalyDelivery unavailableDelivery();

  void record(nlohmann::ordered_json content);
  // Reports the unreported events, awaits that report, then prunes the list.
  QCoro::Task<void> flush();
  // One report of a batch; marks its events reported or raises their retry counts.
  QCoro::Task<void> reportBatch(Events batch);
  // Called with each batch after its report, whether it got through or not.
  void setBatchReported(BatchReported callback) { batchReported_ = std::move(callback); }

  const Events& events() const { return events_; }

 private:
  AnomalyDelivery deliver_;
  BatchReported batchReported_;
  Events events_;
  TimerHandle flushTimer_;
};

}  // namespace kq
