/*
 * Puts a recording handler at the end of Qt's message chain, installs the gate in front of it and
 * checks which messages arrive before, during and after a session.
 */
#include "client/foundation/log/console_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QtCore/QtGlobal>

#include "client/foundation/log/debug_log_session.h"

namespace kq {
namespace {

// A global, because a Qt message handler is a plain function and cannot capture the test's list.
std::vector<std::string>* reached = nullptr;

void terminal(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (reached) reached->push_back(message.toStdString());
}

TEST(ConsoleGate, QtMessagesReachTheConsoleOnlyDuringADebugLogSession) {
  std::vector<std::string> lines;
  reached = &lines;
  // The gate reads this once, at installation, so it must be unset first.
  qunsetenv("QT_LOGGING_RULES");
  const QtMessageHandler before = qInstallMessageHandler(terminal);
  installConsoleGate();
  installConsoleGate();  // a second call keeps one gate

  qDebug("AnomalyDetectionInitializer: start");
  qWarning("a warning of Qt's own");
  qInfo("an info line");
  EXPECT_TRUE(lines.empty());

  DebugLogSession::begin({}, std::nullopt, DebugLogSessionType::localDiagnostic, std::chrono::system_clock::now() + std::chrono::hours(1));
  qDebug("inside the session");
  DebugLogSession::end();
  qDebug("after the session");
  EXPECT_EQ(lines, std::vector<std::string>{"inside the session"});

  qInstallMessageHandler(before);
  reached = nullptr;
}

}  // namespace
}  // namespace kq
