/*
 * Queues events and hands the unreported ones to the injected delivery each time the timer fires.
 * record() appends, flush() picks the batch and awaits reportBatch(), and that marks each event
 * with the outcome. The list and the batch share the event objects, so flush() can prune by these
 * marks once the report has ended.
 */
#include "client/net/anomaly_event_service.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <QtCore/QDebug>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// These lines go to the debug console only, never to the application log.
void eventDebugLine(const std::string& line) { qDebug("%s", line.c_str()); }

}  // namespace

AnomalyEventService::AnomalyEventService(Clock& clock, AnomalyDelivery deliver)
    : deliver_(std::move(deliver)),
      flushTimer_(clock.periodic(kFlushInterval, [this] { spawnDetached(flush(), "AnomalyEventService.flush"); })) {}

AnomalyDelivery AnomalyEventService::unavailableDelivery() {
  return [](std::vector<nlohmann::ordered_json>) -> QCoro::Task<void> {
    throw UnsupportedError("anomaly event delivery is not available in this build");
    // Never reached, but it makes the lambda a coroutine: the exception is then stored in the task
    // and comes out at the co_await.
    co_return;
  };
}

void AnomalyEventService::record(nlohmann::ordered_json content) {
  events_.push_back(std::make_shared<AnomalyEvent>(AnomalyEvent{std::move(content)}));
}

QCoro::Task<void> AnomalyEventService::flush() {
  if (events_.empty()) co_return;
  Events unreported;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(unreported), [](const auto& e) { return !e->reported; });
  if (!unreported.empty()) {
    auto report = reportBatch(std::move(unreported));
    co_await std::move(report);
  }
  // Runs after the await, so an event recorded during the delivery, unreported with a count of 0,
  // stays for the next flush. An event with count 2 that fails again reaches 3 and leaves here.
  std::erase_if(events_, [](const auto& e) {
    return e->reported ? e->retryCount == 0 : e->retryCount >= kMaxRetries;
  });
}

QCoro::Task<void> AnomalyEventService::reportBatch(Events batch) {
  if (batch.empty()) co_return;
  const std::string count = std::to_string(batch.size());
  eventDebugLine("AnomalyEventService: 准备上报 " + count + " 个事件");
  std::vector<nlohmann::ordered_json> contents;
  // Contents are copied, since a failed event has to send the same content again.
  for (const auto& event : batch) contents.push_back(event->content);
  std::exception_ptr failure;
  try {
    auto delivery = deliver_(std::move(contents));
    co_await std::move(delivery);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    eventDebugLine("AnomalyEventService: 事件上报失败: " + errorText(failure));
    for (const auto& event : batch) event->retryCount = std::min(event->retryCount + 1, kMaxRetries);
  } else {
    for (const auto& event : batch) {
      event->reported = true;
      event->retryCount = 0;
    }
    eventDebugLine("AnomalyEventService: " + count + " 个事件上报成功");
  }
  // Reached on both outcomes, after the marks are set, so the callback can read them from the
  // batch.
  if (batchReported_) batchReported_(batch);
}

}  // namespace kq
