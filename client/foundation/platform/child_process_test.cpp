/*
 * Starts real programs and checks what reaches them and how their end or their failure to start
 * comes back. Plain test bodies drive the coroutines through waitFor. A detached child's end
 * cannot be awaited, so its effects are polled for in files it writes to a temporary directory.
 * The tests set environment variables and open a descriptor of the test process itself, because
 * inheritance from the parent is what they examine.
 */
#include "client/foundation/platform/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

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
  // The map's keys are case-sensitive, so the inherited secret and this lower-case override are
  // two separate entries until the removal, which must drop both.
  auto env = childProcessEnvironment({{"tessoran_hubrin_hmac_secret", "x"}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(env.count("TESSORAN_HUBRIN_HMAC_SECRET"), 0u);
  EXPECT_EQ(env.count("tessoran_hubrin_hmac_secret"), 0u);
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");

  // The same rule seen from outside: env prints what the exec really handed over, not what the map
  // held.
  auto result = test::waitFor(runChildToCompletion("/usr/bin/env", {}, 10s, Clock::system()));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.standardOutput.find("KQ_TEST_VISIBLE=yes"), std::string::npos);
  EXPECT_EQ(result.standardOutput.find("TESSORAN_HUBRIN_HMAC_SECRET"), std::string::npos);
  ::unsetenv("TESSORAN_HUBRIN_HMAC_SECRET");
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
  // A shell would run id and split the line at the semicolon; echo instead gets three arguments
  // and joins them with single spaces.
  auto result = test::waitFor(runChildToCompletion("/bin/echo", {"$(id)", ";", "rm -rf /"}, 10s, Clock::system()));
  EXPECT_EQ(result.standardOutput, "$(id) ; rm -rf /\n");
}

TEST(ChildProcess, NoDescriptorBeyondStdioReachesTheChild) {
  // A descriptor a library opened without O_CLOEXEC, at a number no child opens itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 leaves close-on-exec clear on the new descriptor, so 123 would survive an exec unless the
  // start marks it.
  ASSERT_EQ(::dup2(opened, 123), 123);
  ::close(opened);
  test::TempDir dir;
  // With 123 closed, readlink prints nothing and the file holds just "done"; a leaked descriptor
  // would put a "/dev/null" line before it. The semicolon lets echo run although readlink fails,
  // so the exit code is echo's.
  const std::string probe = "readlink /proc/self/fd/123 > " + dir.file("seen").string() + "; echo done >> " +
                            dir.file("seen").string();
  auto attached = test::waitFor(runChildToCompletion("/bin/sh", {"-c", probe}, 10s, Clock::system()));
  EXPECT_EQ(attached.exitCode, 0);
  auto readSeen = [&] {
    std::ifstream in(dir.file("seen"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(readSeen(), "done\n");

  // The attached run's "done" would satisfy the wait below at once, before the detached child had
  // written anything.
  std::filesystem::remove(dir.file("seen"));
  ChildProcessOptions detached;
  detached.detached = true;
  test::waitFor(runChildProcess("/bin/sh", {"-c", probe}, detached));
  ASSERT_TRUE(test::waitUntil([&] { return readSeen().find("done") != std::string::npos; }));
  EXPECT_EQ(readSeen(), "done\n");
  EXPECT_EQ(::fcntl(123, F_GETFD) & FD_CLOEXEC, 0) << "a start marks descriptors in the child only";
  ::close(123);
}

TEST(ChildProcess, ADetachedChildGetsTheBuiltEnvironmentAndItsWorkingDirectory) {
  ::setenv("TESSORAN_HUBRIN_HMAC_SECRET", "s3cret", 1);
  test::TempDir dir;
  ChildProcessOptions options;
  options.detached = true;
  options.workingDirectory = dir.path().string();
  options.environment = {{"KQ_TEST_OVERRIDE", "set"}};
  const std::string out = dir.file("out").string();
  // The bare "sh" exercises the PATH look-up, and the relative out.tmp lands in the working
  // directory. Renaming it at the end makes `out` appear only when complete, so the poll for its
  // existence cannot lead to reading half the output.
  test::waitFor(runChildProcess("sh", {"-c", "{ pwd; env; } > out.tmp; mv out.tmp " + out}, options));
  ::unsetenv("TESSORAN_HUBRIN_HMAC_SECRET");
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(out); }));
  std::ifstream in(out);
  const std::string seen(std::istreambuf_iterator<char>(in), {});
  // rfind at position 0 matches only the very start, where pwd wrote its line. That line also
  // guarantees a newline before each variable, so the searches below match from the start of a
  // line.
  EXPECT_EQ(seen.rfind(dir.path().string() + "\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\nKQ_TEST_OVERRIDE=set\n"), std::string::npos);
  EXPECT_NE(seen.find("\nPATH="), std::string::npos);
  EXPECT_EQ(seen.find("TESSORAN_HUBRIN_HMAC_SECRET"), std::string::npos);
}

// `failed` is a reference into the caller's frame and must outlive the task; the other parameters
// are copies the coroutine keeps. Only a ProcessException sets it.
QCoro::Task<void> expectStartFailure(std::string program, ChildProcessOptions options, bool& failed) {
  try {
    co_await runChildProcess(std::move(program), {}, std::move(options));
  } catch (const ProcessException&) {
    failed = true;
  }
}

TEST(ChildProcess, AProgramThatCannotStartFailsAtOnce) {
  test::TempDir dir;
  // A new file gets no execute permission, so the exec is refused although the script itself is
  // valid.
  std::ofstream(dir.file("not-executable")) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::optional<std::string> workingDirectory;
  };
  // Four ways to fail: a missing path, a name not on the PATH, a file without execute permission,
  // and a good program whose working directory does not exist.
  const std::vector<Case> cases{{"/nonexistent/program", std::nullopt},
                                {"kq-no-such-program-on-path", std::nullopt},
                                {dir.file("not-executable").string(), std::nullopt},
                                {"/bin/true", dir.file("no-such-folder").string()}};
  for (const bool detached : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.program + (detached ? " detached" : " attached"));
      ChildProcessOptions options;
      options.detached = detached;
      options.workingDirectory = c.workingDirectory;
      bool failed = false;
      // The awaiter owns the process and drops it while the failure unwinds: no crash may follow.
      auto run = expectStartFailure(c.program, options, failed);
      // The exec failure comes back over a pipe at once; nothing may sit on it until a time-out.
      EXPECT_TRUE(test::waitUntil([&] { return failed; }, 5s));
      test::waitFor(std::move(run));
    }
  }
}

TEST(ChildProcess, AStuckChildIsStopped) {
  test::FakeClock clock;
  auto run = runChildToCompletion("/bin/sleep", {"30"}, 10s, clock);
  // The limit timer is armed only after the start has succeeded; advancing the clock earlier would
  // not count towards the limit.
  ASSERT_TRUE(test::waitUntil([&] { return clock.pendingTimers() > 0; }));  // started, limit armed
  clock.advance(10s);
  auto result = test::waitFor(std::move(run));
  EXPECT_TRUE(result.timedOut);
  // sleep dies of the terminate signal, which is no normal exit and so gives -1. The kill timer, 2
  // s further on the fake clock, is never reached.
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_THROW(test::waitFor(runChildProcess("/nonexistent/program", {})), ProcessException);
}

}  // namespace
}  // namespace kq
