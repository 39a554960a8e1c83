#pragma once
// Work nobody awaits. spawnDetached starts the task (it is already running) and hands an error
// that escapes it to one process-wide handler instead of dropping it silently.
#include <exception>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

using DetachedErrorHandler = std::function<void(std::exception_ptr, const std::string& what)>;

// `what` names the work in the handler's report.
void spawnDetached(QCoro::Task<void> task, std::string what = {});
// Replaces the handler (an empty handler restores the default, which writes an appLog line).
void setDetachedErrorHandler(DetachedErrorHandler handler);

}  // namespace kq
