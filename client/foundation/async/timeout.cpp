/*
 * Logs a failure that arrives after its wait has timed out; a limit of 1s is written as "1000ms".
 */
#include "client/foundation/async/timeout.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq::detail {

void logLateTimeoutFailure(std::chrono::milliseconds limit, const std::exception_ptr& error) {
  appLog("[Timeout] work abandoned after " + std::to_string(limit.count()) + "ms failed later: " + errorText(error));
}

}  // namespace kq::detail
