#pragma once
// The chooser of a rule file: Qt's own file dialog over the caller, limited to the rule file types
// (txt, list, conf, yaml, yml). Awaited without a nested event loop.
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

namespace kq {

// The chosen file's path; none when cancelled or when the caller went away.
QCoro::Task<std::optional<std::string>> pickRuleFile(QWidget* context);
// The chosen file's bytes, read on a worker; FormatException "文件超过 5 MiB" past the limit.
QCoro::Task<std::string> readRuleFile(std::string path);

}  // namespace kq
