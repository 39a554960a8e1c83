#pragma once
// The runner's diagnostics: "[Kindelvar] ..." lines on stderr, off unless the logging rules
// enable "kindelvar.runner.debug" (QT_LOGGING_RULES). Not durable, as on Windows.
#include <QtCore/QLoggingCategory>
#include <string>

namespace kq {

const QLoggingCategory& runnerLog();
void runnerDebugLine(const std::string& text);

}  // namespace kq
