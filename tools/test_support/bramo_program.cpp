/*
 * Runs a copy of a program in private folders and gathers its merged output for a test to wait on.
 * Construction lays out the folders, placeData fills the data folder beside the copy, and start
 * launches it with an environment built from the private home. The wait methods, output() and
 * stop() all move what the process has printed into output_, which start empties. Bytes read
 * straight from process() are therefore missing from that buffer.
 */
#include "tools/test_support/bramo_program.h"

#include <gtest/gtest.h>

#include <system_error>

#include "tools/test_support/wait.h"

namespace kq::test {

namespace fs = std::filesystem;

QStringList privateHomeEnvironment(const fs::path& home, const QStringList& extra) {
  const auto at = [&home](const char* dir) { return QString::fromStdString((home / dir).string()); };
  QStringList env{QStringLiteral("PATH=/usr/bin:/bin"),
                  QStringLiteral("HOME=") + QString::fromStdString(home.string()),
                  QStringLiteral("XDG_RUNTIME_DIR=") + at("runtime"),
                  QStringLiteral("XDG_DATA_HOME=") + at("data"),
                  QStringLiteral("XDG_CONFIG_HOME=") + at("config"),
                  QStringLiteral("XDG_CACHE_HOME=") + at("cache"),
                  QStringLiteral("QT_LOGGING_RULES=kindelvar.runner.debug=true"),
                  QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session"),
                  QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kq-system")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (qEnvironmentVariableIsSet(name)) env << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
  for (const QString& entry : extra) {
    // The '=' stays in the prefix, so "HOME=/x" replaces "HOME=..." but would leave a
    // "HOMEBASE=..." alone. Each entry needs its '=': without one the prefix is empty and matches
    // every variable gathered so far.
    const QString name = entry.left(entry.indexOf(QLatin1Char('=')) + 1);
    env.removeIf([&](const QString& e) { return e.startsWith(name); });
    env << entry;
  }
  return env;
}

BramoProgram::BramoProgram(const fs::path& bramo) {
  fs::create_directories(dataDir());
  fs::copy_file(bramo, install_.path() / "bramo");
  for (const char* dir : {"runtime", "data", "config", "cache"}) {
    fs::create_directories(home() / dir);
    fs::permissions(home() / dir, fs::perms::owner_all);
  }
}

BramoProgram::~BramoProgram() {
  // The program has to be gone before the members go, since it runs from install_ and home_.
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

void BramoProgram::placeData(const fs::path& from, const fs::path& relative) const {
  const fs::path to = dataDir() / relative;
  fs::create_directories(to.parent_path());
  std::error_code failed;
  // Neither the link nor the plain copy below overwrites an existing file, so the old one goes
  // first. Removing it also keeps a replacement from writing through an earlier hard link into
  // that link's source. The error set here is overwritten by the link's own result.
  fs::remove(to, failed);
  fs::create_hard_link(from, to, failed);
  if (failed) fs::copy_file(from, to);
}

void BramoProgram::start(const QStringList& extraEnv, const QStringList& arguments) {
  // Kept so that runAgain starts in the same environment.
  extraEnv_ = extraEnv;
  output_.clear();
  process_.setEnvironment(environment(extraEnv));
  process_.setProcessChannelMode(QProcess::MergedChannels);
  const QString program = QString::fromStdString((install_.path() / "bramo").string());
  process_.start(program, arguments);
  // A loaded machine can refuse one start (the exec or the fork failing for a moment): one more try.
  if (!process_.waitForStarted(30000)) {
    process_.start(program, arguments);
  }
  ASSERT_TRUE(process_.waitForStarted(30000)) << process_.errorString().toStdString();
}

BramoProgram::Run BramoProgram::runAgain(const QStringList& arguments, std::chrono::seconds limit) const {
  QProcess again;
  again.setEnvironment(environment(extraEnv_));
  again.setProcessChannelMode(QProcess::MergedChannels);
  again.start(QString::fromStdString((install_.path() / "bramo").string()), arguments);
  Run run;
  // On a timeout or a crash exitCode keeps its -1, while the output printed up to then is still
  // returned.
  if (!again.waitForFinished(static_cast<int>(std::chrono::milliseconds(limit).count()))) {
    again.kill();
    again.waitForFinished(5000);
  } else if (again.exitStatus() == QProcess::NormalExit) {
    run.exitCode = again.exitCode();
  }
  run.output = again.readAll();
  return run;
}

bool BramoProgram::waitForOutput(const QByteArray& line, std::chrono::seconds limit) {
  // Matches anywhere in the output since the start, so text printed before this call counts too,
  // and "ready" is also found in "already".
  return waitForOutputHolding([&] { return output_.contains(line); }, limit);
}

bool BramoProgram::waitForOutput(const QRegularExpression& line, std::chrono::seconds limit) {
  return waitForOutputHolding([&] { return line.match(QString::fromUtf8(output_)).hasMatch(); }, limit);
}

bool BramoProgram::waitForOutputWhere(const std::function<bool()>& seen, std::chrono::seconds limit) {
  waitUntil(
      [&] {
        // The state is taken before the read. The other way round, a program could print its last
        // line and end between the two, and the wait would give up without that line.
        const bool ended = process_.state() == QProcess::NotRunning;
        output_ += process_.readAll();
        return ended || seen();
      },
      limit);
  // Asked once more, because the wait also stops when the program ends or the limit passes.
  return seen();
}

bool BramoProgram::waitForOutputHolding(const std::function<bool()>& holds, std::chrono::seconds limit) {
  // Looked for again only when more output came: the output grows long, and a pattern over all of
  // it at every tick of the wait costs more than the program under test.
  output_ += process_.readAll();
  bool found = holds();
  if (!found) {
    waitUntil(
        [&] {
          const bool ended = process_.state() == QProcess::NotRunning;
          const QByteArray more = process_.readAll();
          // Without new bytes the answer cannot have changed, so only the program's end stops the
          // wait here.
          if (more.isEmpty()) return ended;
          output_ += more;
          found = holds();
          return ended || found;
        },
        limit);
  }
  return found;
}

const QByteArray& BramoProgram::output() {
  output_ += process_.readAll();
  return output_;
}

void BramoProgram::stop() {
  process_.terminate();
  if (!process_.waitForFinished(10000)) process_.kill();
  process_.waitForFinished(5000);
  // Picks up what was printed while shutting down, so output() still holds it after the end.
  output_ += process_.readAll();
}

}  // namespace kq::test
