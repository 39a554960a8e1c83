/*
 * Runs real child processes, mostly /bin/sh scripts, through runSystemCommand and checks what
 * comes back for a clean exit, a failing exit and a program that never starts. Most tests block in
 * waitFor on the system clock. The termination test passes a FakeClock and advances it by hand,
 * while marker files touched by its script show how far the child has come.
 */
#include "client/system_route/system_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(SystemCommand, ExitCodesBecomeResultsOrFailuresNamingTheOperation) {
  struct Case {
    std::string name;
    std::string script;
    std::string label;
    std::string message;  // empty: success
    std::string standardOutput;
    std::string standardError;
  };
  // Success expects the bytes untouched, failures expect trimmed text. An empty label or stream
  // drops out of the message with its comma, hence "exit=2, stdout=x" for the last case.
  const std::vector<Case> cases{
      {"success keeps the raw output", "printf ' out \\n'; printf 'e' >&2", "List", "", " out \n", "e"},
      {"silent failure", "exit 1", "Write Windows proxy registry value ProxyEnable", "Write Windows proxy registry value ProxyEnable, exit=1", "", ""},
      {"both outputs, trimmed", "printf ' o \\n'; printf '\\n err \\n' >&2; exit 3", "Do it", "Do it, exit=3, stderr=err, stdout=o", "o", "err"},
      {"no label", "printf x; exit 2", "", "exit=2, stdout=x", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runSystemCommand("/bin/sh", {"-c", c.script}, c.label);
    if (c.message.empty()) {
      const SystemCommandResult result = test::waitFor(std::move(run));
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.standardOutput, c.standardOutput);
      EXPECT_EQ(result.standardError, c.standardError);
      // The task has been moved from, so the failure branch below must not wait on it.
      continue;
    }
    try {
      test::waitFor(std::move(run));
      ADD_FAILURE() << "no failure";
    } catch (const SystemCommandFailure& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(std::string(e.what()), "SystemCommandFailure: " + c.message);
      EXPECT_EQ(e.executable(), "/bin/sh");
      EXPECT_EQ(e.arguments(), (Args{"-c", c.script}));
      EXPECT_EQ(e.standardOutput(), c.standardOutput);
      EXPECT_EQ(e.standardError(), c.standardError);
    }
  }
}

TEST(SystemCommand, AProgramThatCannotStartIsAProcessFailureWithItsArguments) {
  try {
    test::waitFor(runSystemCommand("/nonexistent/networksetup", {"-listallnetworkservices"}, "macOS list"));
    ADD_FAILURE() << "no failure";
  } catch (const SystemCommandSpawnFailure& e) {
    // Only the prefix is pinned, since the reason after it comes from the platform.
    EXPECT_EQ(e.message().rfind("macOS list spawn failed: ", 0), 0u) << e.message();
    EXPECT_EQ(e.errorCode(), 0);
    EXPECT_EQ(e.executable(), "/nonexistent/networksetup");
    EXPECT_EQ(e.arguments(), Args{"-listallnetworkservices"});
    // commandFailureDetail catches this failure through its base class, so the label has to show
    // there too.
    const ProcessException& asProcessFailure = e;
    EXPECT_NE(std::string(asProcessFailure.what()).find("ProcessException: macOS list spawn failed"), std::string::npos);
  }
}

TEST(SystemCommand, TheEnvironmentIsLaidOverTheApplicationsOwn) {
  ::setenv("KQ_SYSTEM_COMMAND_PARENT", "kept", 1);
  // Replacing the environment instead of overlaying it would print "C/".
  auto result = test::waitFor(runSystemCommand("/bin/sh", {"-c", "printf '%s/%s' \"$LC_ALL\" \"$KQ_SYSTEM_COMMAND_PARENT\""},
                                               "env", kSystemCommandBudget, {{"LC_ALL", "C"}}));
  ::unsetenv("KQ_SYSTEM_COMMAND_PARENT");
  EXPECT_EQ(result.standardOutput, "C/kept");
}

TEST(SystemCommand, DecodingReplacesMalformedBytesAndKeepsBlanks) {
  EXPECT_EQ(decodeCommandOutput(""), "");
  EXPECT_EQ(decodeCommandOutput(" Wi-Fi\r\n"), " Wi-Fi\r\n");
  EXPECT_EQ(decodeCommandOutput("caf\xc3\xa9"), "caf\xc3\xa9");
  // 0xFF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split so
  // that b is not read as another hex digit.
  EXPECT_EQ(decodeCommandOutput("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

// A child that ignores SIGTERM is killed one second after it, never left running: a second
// SIGTERM would let it hold its caller forever.
TEST(SystemCommand, AChildIgnoringTerminationIsKilledOneSecondLater) {
  test::FakeClock clock;
  test::TempDir dir;
  test::LogCapture log;
  const std::string ready = dir.file("ready").string();
  const std::string termed = dir.file("termed").string();
  // The trap returns to the loop, so SIGTERM alone cannot end the shell. The sleep is short
  // because a shell runs a trap only after its foreground command finishes.
  const std::string script = "trap 'touch " + termed + "' TERM; touch " + ready + "; while :; do sleep 0.02; done";
  auto run = runSystemCommand("/bin/sh", {"-c", script}, "stuck", 3s, {}, clock);
  // Before the trap is installed SIGTERM would simply end the shell; the ready file is touched
  // after it.
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(ready); }));

  clock.advance(2999ms);
  test::drainEvents();
  EXPECT_FALSE(std::filesystem::exists(termed));
  clock.advance(1ms);
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(termed); })) << "SIGTERM at the budget";
  test::drainEvents();
  EXPECT_FALSE(run.isReady()) << "the trap kept it alive";

  // This reaches 3 s + 1 s, when SIGKILL is due.
  clock.advance(1s);
  try {
    test::waitFor(std::move(run));
    ADD_FAILURE() << "no failure";
  } catch (const SystemCommandFailure& e) {
    EXPECT_EQ(e.exitCode(), -1);
    EXPECT_EQ(e.message(), "stuck, exit=-1");
  }
  // The retained line was due at 3 s + 2 × 1 s = 5 s. The clock now stands at 9 s, so a count of
  // zero shows the timer was cancelled when the child ended.
  clock.advance(5s);
  EXPECT_EQ(log.count("did not exit after kill"), 0u) << "the line is only for a child that outlives SIGKILL";
}

TEST(SystemCommand, TheRunnerSeamRunsTheCommand) {
  auto runner = systemCommandRunner();
  auto task = runner(SystemCommand{"/bin/echo", {"-n", "hi"}, "echo", kSystemCommandBudget, {}});
  // The lambda captures just the clock reference, and the command was moved into the coroutine's
  // own parameters.
  runner = nullptr;  // the task does not depend on the function object
  EXPECT_EQ(test::waitFor(std::move(task)).standardOutput, "hi");
}

}  // namespace
}  // namespace kq
