/*
 * Runs the set-up behind one flag: initialize() returns at once when the flag is up, otherwise
 * awaits setUp(), which calls the injected factories in order and then hooks a batch callback into
 * the event service. An exception from a step is logged and rethrown with the flag still down, so
 * the next call begins again at the guard.
 */
#include "client/net/anomaly_detection_initializer.h"

#include <exception>
#include <string>
#include <utility>

#include <QtCore/QDebug>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"

namespace kq {
namespace {

// These lines go to the debug console only, never to the application log.
void debugLine(const std::string& line) { qDebug("%s", line.c_str()); }

}  // namespace

AnomalyDetectionInitializer::AnomalyDetectionInitializer(
    std::function<void()> createGuard, std::function<std::unique_ptr<AnomalyEventService>()> createEvents)
    : createGuard_(std::move(createGuard)), createEvents_(std::move(createEvents)) {}

QCoro::Task<void> AnomalyDetectionInitializer::initialize() {
  if (initialized_) {
    debugLine("AnomalyDetectionInitializer: 系统已初始化");
    co_return;
  }
  std::exception_ptr failure;
  try {
    auto steps = setUp();
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    debugLine("AnomalyDetectionInitializer: 初始化异常: " + errorText(failure));
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> AnomalyDetectionInitializer::setUp() {
  debugLine("AnomalyDetectionInitializer: 开始初始化异常检测系统...");
  createGuard_();
  // Kept across attempts: a retry after a later step failed reuses this service with the events it
  // already holds.
  if (!events_) events_ = createEvents_();
  // An empty std::function would throw when called, hence the test.
  if (createEventReport_) createEventReport_();
  detail::ResumeFromEventLoop yieldOnce;
  co_await yieldOnce;
  events_->setBatchReported([](const AnomalyEventService::Events& batch) {
    debugLine("AnomalyDetectionInitializer: 事件批次准备就绪 (" + std::to_string(batch.size()) + " 个事件)");
  });
  initialized_ = true;
  debugLine("AnomalyDetectionInitializer: 异常检测系统初始化完成");
}

}  // namespace kq
