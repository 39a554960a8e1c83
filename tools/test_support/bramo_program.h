#pragma once
// bramo as a user starts it, for the process tests: the program copied into a folder of its own
// with a data folder beside it that the test fills, run in a private home (HOME and the XDG
// folders, so also its own runtime folder and single-instance lock) with none of the test's
// environment but the sanitizers' options. Standard output and error are merged and kept. A
// program still running when the object goes is killed.
#include <chrono>
#include <filesystem>
#include <functional>

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include "tools/test_support/temp_dir.h"

namespace kq::test {

// The variables of a program run in the private `home`: HOME and its XDG folders (their
// "runtime", "data", "config" and "cache"), no session or system bus, the runner's debug lines on
// and the sanitizers' options; then `extra`, where an entry replaces a default of the same name.
QStringList privateHomeEnvironment(const std::filesystem::path& home, const QStringList& extra = {});

class BramoProgram {
 public:
  explicit BramoProgram(const std::filesystem::path& bramo);
  ~BramoProgram();
  BramoProgram(const BramoProgram&) = delete;
  BramoProgram& operator=(const BramoProgram&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path dataDir() const { return install_.path() / "data"; }
  // `from` as the data folder's `relative`: a hard link where the build shares the file system, a
  // copy elsewhere; it replaces what was there.
  void placeData(const std::filesystem::path& from, const std::filesystem::path& relative) const;

  QStringList environment(const QStringList& extra = {}) const { return privateHomeEnvironment(home(), extra); }
  void start(const QStringList& extraEnv = {}, const QStringList& arguments = {});

  struct Run {
    int exitCode = -1;  // -1 when it crashed or did not end in time
    QByteArray output;
  };
  // Another start in the environment of the last one, waited for.
  Run runAgain(const QStringList& arguments, std::chrono::seconds limit) const;

  // Until the output so far holds `line` (or `seen()` holds); gives up once the program has ended.
  bool waitForOutput(const QByteArray& line, std::chrono::seconds limit = std::chrono::seconds(30));
  bool waitForOutput(const QRegularExpression& line, std::chrono::seconds limit = std::chrono::seconds(30));
  bool waitForOutputWhere(const std::function<bool()>& seen, std::chrono::seconds limit);
  // What it has printed since it started, read afresh.
  const QByteArray& output();
  QProcess& process() { return process_; }
  // SIGTERM, SIGKILL when it has not ended after 10 s.
  void stop();

 private:
  // As waitForOutputWhere for a test of the output alone, which is looked at only as it grows.
  bool waitForOutputHolding(const std::function<bool()>& holds, std::chrono::seconds limit);

  TempDir install_;
  TempDir home_;
  QProcess process_;
  QByteArray output_;
  QStringList extraEnv_;
};

}  // namespace kq::test
