/*
 * Starts real system programs through the child process functions and checks what reaches them:
 * the environment, the arguments and the open descriptors. It also checks how a failed start and
 * an overrun limit come back to the caller. A test blocks on the coroutine with waitFor or polls a
 * condition with waitUntil. Where a limit must expire, a fake clock is advanced, so nobody waits
 * out the ten seconds.
 */
#include "client/shell/platform/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <QtCore/QProcess>
#include <gtest/gtest.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, EnvironmentIsBuiltAndNeverCarriesTheSecret) {
  ::setenv("TESSORAN_HUBRIN_HMAC_SECRET", "s3cret", 1);
  ::setenv("KQ_TEST_VISIBLE", "yes", 1);
  // The override spells the name in lower case and the process environment in upper case. Both
  // must go, because the filter compares lower-cased names.
  auto env = childProcessEnvironment({{"tessoran_hubrin_hmac_secret", "x"}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(env.count("TESSORAN_HUBRIN_HMAC_SECRET"), 0u);
  EXPECT_EQ(env.count("tessoran_hubrin_hmac_secret"), 0u);
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");

  auto result = test::waitFor(runChildToCompletion("/usr/bin/env", {}, 10s, Clock::system()));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.standardOutput.find("KQ_TEST_VISIBLE=yes"), std::string::npos);
  EXPECT_EQ(result.standardOutput.find("TESSORAN_HUBRIN_HMAC_SECRET"), std::string::npos);
  ::unsetenv("TESSORAN_HUBRIN_HMAC_SECRET");
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
  auto result = test::waitFor(runChildToCompletion("/bin/echo", {"$(id)", ";", "rm -rf /"}, 10s, Clock::system()));
  EXPECT_EQ(result.standardOutput, "$(id) ; rm -rf /\n");
}

TEST(ChildProcess, NoDescriptorBeyondStdioReachesTheChild) {
  // A descriptor a library opened without O_CLOEXEC, at a number no child opens itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, 123), 123);
  ::close(opened);
  test::TempDir dir;
  // With nothing open at 123, readlink prints nothing and the file holds "done" alone, which
  // proves that the probe ran. A descriptor that got through would put its target on a line before
  // it.
  const std::string probe = "readlink /proc/self/fd/123 > " + dir.file("seen").string() + "; echo done >> " +
                            dir.file("seen").string();
  auto attached = test::waitFor(runChildToCompletion("/bin/sh", {"-c", probe}, 10s, Clock::system()));
  EXPECT_EQ(attached.exitCode, 0);
  auto readSeen = [&] {
    std::ifstream in(dir.file("seen"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(readSeen(), "done\n");

  // The first run's "done" would otherwise satisfy the wait below before the detached child has
  // written anything.
  std::filesystem::remove(dir.file("seen"));
  ChildProcessOptions detached;
  detached.detached = true;
  test::waitFor(runChildProcess("/bin/sh", {"-c", probe}, detached));
  ASSERT_TRUE(test::waitUntil([&] { return readSeen().find("done") != std::string::npos; }));
  EXPECT_EQ(readSeen(), "done\n");
  ::close(123);
}

// Turns the exception into a flag, so that the test can poll with its own time limit. The flag
// must outlive the coroutine.
QCoro::Task<void> expectStartFailure(std::string program, bool& failed) {
  try {
    co_await runChildProcess(std::move(program), {});
  } catch (const ProcessException&) {
    failed = true;
  }
}

TEST(ChildProcess, AProgramThatCannotStartFailsAtOnce) {
  test::TempDir dir;
  // A file written this way has no execute permission, so the exec fails although the path exists.
  std::ofstream(dir.file("not-executable")) << "#!/bin/sh\n";
  for (const auto& program : {std::string("/nonexistent/program"), dir.file("not-executable").string()}) {
    bool failed = false;
    auto run = expectStartFailure(program, failed);
    // The exec failure comes back over a pipe at once; nothing may sit on it until a time-out.
    EXPECT_TRUE(test::waitUntil([&] { return failed; }, 5s)) << program;
    test::waitFor(std::move(run));
  }
}

TEST(ChildProcess, AStuckChildIsStopped) {
  test::FakeClock clock;
  auto run = runChildToCompletion("/bin/sleep", {"30"}, 10s, clock);
  ASSERT_TRUE(test::waitUntil([&] { return clock.pendingTimers() > 0; }));  // started, limit armed
  // Reaching the limit terminates the child. Death by a signal is no normal exit, hence the exit
  // code -1 below.
  clock.advance(10s);
  auto result = test::waitFor(std::move(run));
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_THROW(test::waitFor(runChildProcess("/nonexistent/program", {})), ProcessException);
}

}  // namespace
}  // namespace kq
