/*
 * Wraps Qt's event delivery in a catch-all and passes what escapes to the installed hook, or to
 * the debug log when there is none.
 */
#include "runner/linux/runner_application.h"

#include "runner/linux/runner_log.h"

namespace kq {

bool RunnerApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    report(std::current_exception());
    return false;
  }
}

void RunnerApplication::report(std::exception_ptr error) noexcept {
  // An exception thrown by the hook ends in the same catches as the rethrown one, so nothing
  // leaves this noexcept function.
  try {
    if (uncaughtErrorHook) {
      uncaughtErrorHook(error, "event");
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    runnerDebugLine(std::string("[Kindelvar] uncaught error in an event handler: ") + e.what());
  } catch (...) {
    runnerDebugLine("[Kindelvar] uncaught error in an event handler");
  }
}

}  // namespace kq
