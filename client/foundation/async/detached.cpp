/*
 * Wraps a task in a coroutine that catches whatever escapes it and passes the error to the
 * installed handler, or to the log when none is set or the handler itself throws.
 */
#include "client/foundation/async/detached.h"

#include <mutex>
#include <utility>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

std::mutex handlerMutex;
DetachedErrorHandler installedHandler;

void report(std::exception_ptr error, const std::string& what) {
  DetachedErrorHandler handler;
  {
    // The lock covers only the copy. A handler that calls setDetachedErrorHandler would otherwise
    // deadlock on this non-recursive mutex.
    std::lock_guard lock(handlerMutex);
    handler = installedHandler;
  }
  if (handler) {
    try {
      handler(error, what);
      return;
    } catch (...) {
      appLog("[Detached] error handler failed: " + errorText(std::current_exception()));
    }
  }
  appLog("[Detached] " + (what.empty() ? std::string("task") : what) + " failed: " + errorText(error));
}

// Both parameters are taken by value so they live in the coroutine frame, since the caller returns
// at the first suspension.
QCoro::Task<void> guardedTask(QCoro::Task<void> task, std::string what) {
  try {
    co_await task;
  } catch (...) {
    report(std::current_exception(), what);
  }
}

}  // namespace

void spawnDetached(QCoro::Task<void> task, std::string what) {
  // Dropping the returned task does not stop the coroutine; it frees itself when it ends.
  (void)guardedTask(std::move(task), std::move(what));
}

void setDetachedErrorHandler(DetachedErrorHandler handler) {
  std::lock_guard lock(handlerMutex);
  installedHandler = std::move(handler);
}

}  // namespace kq
