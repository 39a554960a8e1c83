#pragma once
// Sets up the client's anomaly detection once per process: the request guard, the event report
// service and the anomaly event service, whose batches it notes on the debug console.
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/net/anomaly_event_service.h"

namespace kq {

class AnomalyDetectionInitializer {
 public:
  // `createGuard` makes sure the process's request guard exists; `createEvents` builds the event
  // service this initializer keeps.
  AnomalyDetectionInitializer(std::function<void()> createGuard,
                              std::function<std::unique_ptr<AnomalyEventService>()> createEvents);
  static AnomalyDetectionInitializer& instance();
  // Makes sure the process's event report service exists; the telemetry wiring sets it.
  void setCreateEventReport(std::function<void()> create) { createEventReport_ = std::move(create); }

  // Idempotent once it has succeeded; a failure is rethrown and the next call starts again.
  QCoro::Task<void> initialize();

  bool initialized() const { return initialized_; }
  AnomalyEventService* events() const { return events_.get(); }

 private:
  QCoro::Task<void> setUp();

  std::function<void()> createGuard_;
  std::function<void()> createEventReport_;
  std::function<std::unique_ptr<AnomalyEventService>()> createEvents_;
  std::unique_ptr<AnomalyEventService> events_;
  bool initialized_ = false;
};

}  // namespace kq
