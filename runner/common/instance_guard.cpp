/*
 * Decides whether this process may start: it tries for the instance mutex, retries for a while,
 * and then either goes on or hands over to the instance that holds it. The system calls go through
 * InstancePlatform, so the decisions here stay free of them.
 */
#include "runner/common/instance_guard.h"

namespace kq {

DuplicateStartOutcome decideDuplicateStart(InstanceMutexState lastState, const ActivationReport& report) {
  if (report.windowFound) {
    // For an unprivileged instance finding the window is enough. A privileged one must be seen
    // visible, restored and in the foreground, or the user gets the message instead.
    if (!report.privileged || (report.visibleAndRestored && report.foreground)) return DuplicateStartOutcome::activated;
    return DuplicateStartOutcome::privilegedMessage;
  }
  return lastState == InstanceMutexState::denied ? DuplicateStartOutcome::privilegedMessage
                                                 : DuplicateStartOutcome::busyMessage;
}

std::string privilegedInstanceMessage(const std::string& n) {
  return n + " 已在运行（以管理员身份）。如果看不到它的窗口，请在任务管理器里结束 " + n + " 后重新打开。\n\n" + n +
         " is already running as administrator. If you cannot see its window, end " + n +
         " in Task Manager and open it again.";
}

std::string busyInstanceMessage() {
  return "Pemdox is already starting, stopping, or running. Please wait a moment and try again.";
}

GuardResult runInstanceGuard(InstancePlatform& platform, const std::vector<std::string>& arguments) {
  GuardResult result;
  result.last = platform.tryAcquire();
  result.attempts = 1;
  // The first retry follows at once and later ones wait. With a limit of 3 that makes 4 attempts
  // and 2 waits.
  for (int i = 0; result.last.state != InstanceMutexState::acquired; ++i) {
    // Tested before the limit, so a failure on the last attempt still starts unguarded.
    if (result.last.state == InstanceMutexState::failed) {
      platform.debugLine("[Kindelvar] CreateMutexW failed (error " + std::to_string(result.last.lastError) +
                         "), starting without the single-instance guard");
      result.outcome = GuardOutcome::unguarded;
      return result;
    }
    if (i == kInstanceRetryLimit) break;
    if (i > 0) platform.sleepFor(kInstanceRetryDelay);
    result.last = platform.tryAcquire();
    ++result.attempts;
  }
  if (result.last.state == InstanceMutexState::acquired) {
    result.outcome = GuardOutcome::guarded;
    return result;
  }

  result.outcome = GuardOutcome::exitDuplicate;
  // Reached only when the mutex stayed out of reach; the arguments go along to the activation.
  const ActivationReport report = platform.activateExisting(arguments);
  switch (decideDuplicateStart(result.last.state, report)) {
    case DuplicateStartOutcome::activated:
      break;
    case DuplicateStartOutcome::privilegedMessage:
      platform.debugLine(
          "[Kindelvar] a more privileged instance holds the mutex and its window could not be activated, blocking "
          "duplicate startup");
      platform.showMessage(kInstanceProductWord, privilegedInstanceMessage(kInstanceProductWord));
      break;
    case DuplicateStartOutcome::busyMessage:
      platform.debugLine("[Kindelvar] sibling holds mutex but has no window, blocking duplicate startup");
      platform.showMessage(kInstanceProductWord, busyInstanceMessage());
      break;
  }
  return result;
}

}  // namespace kq
