/*
 * Starts real programs through ChildProcess::start and checks what a child inherits from its host
 * and how a failed start is reported. The helper runs a program to its end and hands back its
 * output lines; the first test uses it while the host deliberately holds a descriptor, a blocked
 * signal and an ignored signal. The second test expects the start itself to throw. The programs
 * and /proc paths used are those of a Linux system.
 */
#include "native/zuvavoroz/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace zuv {
namespace {

using namespace std::chrono_literals;

// What a program wrote, one line each, once it has ended.
std::vector<std::string> runToEnd(const std::string& program, std::vector<std::string> args, Environment environment = {}) {
  // The callback runs on the child's reader thread, so the lines are guarded by a mutex, and both
  // are owned jointly with the callback.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  ChildLaunch launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.environment = std::move(environment);
  launch.onOutput = [lines, mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  };
  std::unique_ptr<ChildProcess> child = ChildProcess::start(std::move(launch));
  // Writing nothing still closes the child's standard input, so a program that reads it sees the
  // end at once instead of waiting.
  child->writeInputAndClose("");
  EXPECT_TRUE(child->waitForExit(10s));
  EXPECT_EQ(child->exitStatus(), 0);
  child.reset();  // joins the reader: every line is in
  std::lock_guard lock(*mutex);
  return *lines;
}

// The host's descriptors, its blocked and ignored signals and its environment stay with the host.
TEST(ChildProcess, StartsWithItsOwnEnvironmentTheStandardDescriptorsOnlyAndNoSignalHeldOrIgnored) {
  // A descriptor without O_CLOEXEC survives an exec by default, so its absence from the child's
  // list shows that the launch code shut it out.
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &held, &previousMask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousHup {};
  sigaction(SIGHUP, &ignore, &previousHup);

  const std::vector<std::string> descriptors = runToEnd("/bin/sh", {"-c", "ls /proc/$$/fd"});
  std::vector<std::string> status = runToEnd("/bin/cat", {"/proc/self/status"});
  const std::vector<std::string> environment = runToEnd("/usr/bin/env", {}, {{"KQ_ONLY", "here"}});

  // The signal mask and the SIGHUP action outlive the test body, so they are put back for whatever
  // runs later in this process.
  sigaction(SIGHUP, &previousHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(inheritable);
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  std::erase_if(status, [](const std::string& line) { return line.rfind("SigBlk:", 0) != 0 && line.rfind("SigIgn:", 0) != 0; });
  // The masks are hexadecimal with one bit per signal, the lowest for signal 1: an ignored SIGHUP
  // (1) would end SigIgn in 1, and a held SIGUSR1 (10) would end SigBlk in 200.
  EXPECT_EQ(status, (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  EXPECT_EQ(environment, (std::vector<std::string>{"KQ_ONLY=here"}));
}

TEST(ChildProcess, AProgramThatCannotRunFailsTheStartWithTheReason) {
  const auto dir = std::filesystem::temp_directory_path() / ("kq-child-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string notExecutable = (dir / "plain.txt").string();
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string program;
    std::string reason;
  };
  // The two cases make execve fail in different ways: a path that does not exist, and a script
  // that has an interpreter line but no execute permission.
  const Case cases[] = {{(dir / "missing").string(), "No such file or directory"}, {notExecutable, "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ChildLaunch launch;
    launch.program = c.program;
    try {
      ChildProcess::start(std::move(launch));
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot start " + c.program + ": " + c.reason);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuv
