/*
 * Qt's message handler is a plain function without an object, so the file-level pointer leads it
 * to the live capture.
 */
#include "tools/test_support/debug_console.h"

#include <QtCore/QString>

namespace kq::test {
namespace {

DebugConsole* current = nullptr;

}  // namespace

DebugConsole::DebugConsole() : previous_(qInstallMessageHandler(&DebugConsole::handle)) { current = this; }

DebugConsole::~DebugConsole() {
  current = nullptr;
  qInstallMessageHandler(previous_);
}

void DebugConsole::handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Debug messages are kept and not passed on; other levels go to the previous handler.
  if (current && type == QtDebugMsg) {
    current->lines_.push_back(message.toStdString());
  } else if (current && current->previous_) {
    current->previous_(type, context, message);
  }
}

}  // namespace kq::test
