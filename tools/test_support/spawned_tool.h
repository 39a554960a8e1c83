#pragma once
// A short-lived helper program of a test (xdotool, the accessibility tree client, the desktops'
// settings tools), started with posix_spawn: a sanitized test process maps a large address space,
// and the fork that QProcess makes copies all of its page tables at every start (tens of
// milliseconds of CPU each, and copy-on-write faults after it), where a spawn borrows them until
// the exec.
#include <chrono>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kq::test {

struct ToolRun {
  bool ended = false;  // it exited by itself in time
  int exitCode = -1;   // -1 unless it ended by itself with an exit code
  QByteArray output;
};

struct ToolOptions {
  // Standard error joins standard output; otherwise it is dropped.
  bool mergeErrors = true;
  // The Qt event loop turns while the tool runs (a program under test is read meanwhile).
  bool turnEvents = false;
};

// Runs `program` (an absolute path) with `arguments` and exactly `environment`, standard input
// empty; a tool still running after `limit` is killed.
ToolRun runTool(const QString& program, const QStringList& arguments, const QStringList& environment,
                std::chrono::milliseconds limit, ToolOptions options = {});

}  // namespace kq::test
