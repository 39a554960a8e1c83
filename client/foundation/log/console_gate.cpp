/*
 * Stands in front of Qt's previous message handler and passes a message on when it is fatal, was
 * asked for, or arrives during a debug-log session.
 */
#include "client/foundation/log/console_gate.h"

#include <atomic>

#include <QtCore/QtGlobal>

#include "client/foundation/log/debug_log_session.h"

namespace kq {
namespace {

std::atomic<QtMessageHandler> passed{nullptr};
std::atomic<bool> askedFor{false};

void gate(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg && !askedFor.load() && !DebugLogSession::active()) return;
  if (const QtMessageHandler next = passed.load()) next(type, context, message);
}

}  // namespace

void installConsoleGate() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // Read before the gate goes in, so its first message already sees the answer.
  askedFor = !qEnvironmentVariableIsEmpty("QT_LOGGING_RULES");
  passed = qInstallMessageHandler(gate);
}

}  // namespace kq
