#include "client/lanes/lane_ip_set.h"

#include <exception>
#include <string>
#include <utility>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

QCoro::Task<void> loggingFailures(LaneIpSet::Operation operation) {
  try {
    co_await operation();
  } catch (...) {
    const auto error = std::current_exception();
    appLog("[LaneIpSet] task failed: " + errorTypeName(error) + ": " + errorText(error));
  }
}

}  // namespace

LaneIpSet& LaneIpSet::instance() {
  static LaneIpSet set;
  return set;
}

QCoro::Task<void> LaneIpSet::runExclusive(Operation operation) {
  auto guarded = [operation = std::move(operation)]() -> QCoro::Task<void> { return loggingFailures(operation); };
  return queue_.enqueue<void>(std::move(guarded));
}

}  // namespace kq
