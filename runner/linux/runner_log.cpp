/*
 * Sends the runner's text lines to a Qt logging category whose default threshold, QtInfoMsg, drops
 * debug output.
 */
#include "runner/linux/runner_log.h"

namespace kq {

const QLoggingCategory& runnerLog() {
  static const QLoggingCategory category("kindelvar.runner", QtInfoMsg);
  return category;
}

void runnerDebugLine(const std::string& text) {
  qCDebug(runnerLog).noquote() << QString::fromStdString(text);
}

}  // namespace kq
