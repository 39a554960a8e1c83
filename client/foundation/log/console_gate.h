#pragma once
// The program's console: Qt's messages (the debug console lines and Qt's own warnings) reach
// standard error only while a debug-log session runs, or when whoever started the program asked for
// them with QT_LOGGING_RULES. Otherwise nothing the program says internally reaches the terminal or a
// file the launcher sends it to. Fatal messages always pass.
namespace kq {

// Installs the gate in front of the current message handler; a second call does nothing.
void installConsoleGate();

}  // namespace kq
