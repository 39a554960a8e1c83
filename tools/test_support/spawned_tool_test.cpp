/*
 * Runs short shell scripts through runTool and checks what comes back: the exit code, the captured
 * output, the descriptors and signal state the child sees, the time limit, and whether Qt timers
 * fire meanwhile. The scripts go through one helper that fixes the shell and a one-variable
 * environment; only the missing program is started directly. The descriptor test changes this
 * process's signal mask and a signal's handling, and puts both back right after the run.
 */
#include "tools/test_support/spawned_tool.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

namespace kq::test {
namespace {

using namespace std::chrono_literals;

// The script sees no PATH, so the shell finds commands such as head and sleep on its own default
// search path.
ToolRun shell(const QString& script, ToolOptions options = {}, std::chrono::milliseconds limit = 10s) {
  return runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {QStringLiteral("KQ_TOOL_VALUE=seen")},
                 limit, options);
}

TEST(SpawnedTool, GivesTheExitCodeAndTheOutputWithOrWithoutStandardError) {
  struct Case {
    bool mergeErrors;
    const char* output;
  };
  for (const Case& c : {Case{true, "out:seen\nerr\n"}, Case{false, "out:seen\n"}}) {
    SCOPED_TRACE(c.mergeErrors ? "merged" : "standard output only");
    const ToolRun run = shell(QStringLiteral("echo out:$KQ_TOOL_VALUE; echo err >&2; exit 3"), {.mergeErrors = c.mergeErrors});
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.output.toStdString(), c.output);
  }
  // More than a pipe holds, written by a tool that does not expect its output to refuse a write.
  const ToolRun large = shell(QStringLiteral("head -c 200000 /dev/zero | tr '\\0' a"));
  // A Linux pipe holds 65536 bytes by default, so 200000 arrive only if runTool keeps reading
  // while the tool runs. The exit code is that of tr, the last command of the pipeline.
  EXPECT_EQ(large.exitCode, 0);
  EXPECT_EQ(large.output.toStdString(), std::string(200000, 'a'));
}

TEST(SpawnedTool, TheToolGetsAnEmptyInputTheDefaultSignalsAndNoDescriptorOfTheTest) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  // Numbers 0 to 2 are replaced in the tool anyway; only a higher one shows that inherited
  // descriptors get closed.
  ASSERT_GE(leaked, 3);
  // Held and ignored here, as a test's threads and handlers may leave them.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &usr2, &before);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &ignore, &previous);
  // With an empty input cat ends at once and prints nothing. tr turns the newlines of the listing
  // into spaces, so the descriptor numbers and the SigBlk line share the first output line.
  const ToolRun run = shell(QStringLiteral("cat; ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
  EXPECT_EQ(run.exitCode, 0);
  const QList<QByteArray> lines = run.output.split('\n');
  ASSERT_GE(lines.size(), 3) << run.output.constData();
  // ls's own directory descriptor is the fourth.
  EXPECT_EQ(lines[0].toStdString(), "0 1 2 3 SigBlk:\t0000000000000000");
  // Of the standard signals none is ignored (the C library keeps its own real-time ones).
  ASSERT_TRUE(lines[1].startsWith("SigIgn:\t")) << run.output.constData();
  // The label and its tab are 8 characters. Signal n is bit n-1 of the mask, so 0x7fffffff covers
  // signals 1 to 31, SIGUSR1 among them.
  EXPECT_EQ(lines[1].mid(8).toULongLong(nullptr, 16) & 0x7fffffffULL, 0u) << lines[1].constData();
}

TEST(SpawnedTool, AToolPastItsLimitIsKilledAndAMissingOneSaysWhy) {
  QElapsedTimer clock;
  clock.start();
  // With exec the shell becomes sleep, so the kill ends the sleeper itself and leaves no child
  // behind.
  const ToolRun slow = shell(QStringLiteral("echo started; exec sleep 30"), {}, 300ms);
  EXPECT_FALSE(slow.ended);
  EXPECT_EQ(slow.exitCode, -1);
  EXPECT_EQ(slow.output.toStdString(), "started\n");
  EXPECT_LT(clock.elapsed(), 10000);

  const ToolRun missing = runTool(QStringLiteral("/nonexistent/kq-tool"), {}, {}, 1s);
  EXPECT_FALSE(missing.ended);
  EXPECT_NE(missing.output.indexOf("cannot start /nonexistent/kq-tool"), -1) << missing.output.constData();
}

TEST(SpawnedTool, TheEventLoopTurnsWhileAToolRunsOnlyWhenAsked) {
  for (const bool turn : {true, false}) {
    SCOPED_TRACE(turn ? "turning" : "blocking");
    bool fired = false;
    // A zero timer still needs a turning event loop to fire, so it tells the two modes apart.
    QTimer::singleShot(0, [&] { fired = true; });
    const ToolRun run = shell(QStringLiteral("sleep 0.2"), {.turnEvents = turn});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(fired, turn);
    // In the blocking case the timer is still pending. It must fire here, while the `fired` it
    // refers to is alive.
    QCoreApplication::processEvents();
  }
}

}  // namespace
}  // namespace kq::test
