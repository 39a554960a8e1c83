/*
 * Spawns a program with its standard output sent to a file, then waits for it and returns its raw
 * wait status, which killed() and succeeded() decode, with the file's text.
 */
#include "tools/test_support/child_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace kq::test {

bool ChildRun::killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool ChildRun::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

pid_t startChild(const std::vector<std::string>& args, const std::filesystem::path& output) {
  std::vector<char*> argv;
  // The pointers refer into `args` without copying, which is enough because they are needed only
  // until posix_spawn returns.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncated on opening, so a reused file holds only this run's output. Standard error stays the
  // test's own.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // argv[0] is taken as a path; PATH is not searched.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << args[0];
  return spawned == 0 ? pid : -1;
}

ChildRun finishChild(pid_t pid, const std::filesystem::path& output) {
  ChildRun run;
  if (pid > 0) {
    waitpid(pid, &run.status, 0);
  } else {
    run.status = -1;  // never started: neither killed nor succeeded
  }
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  run.out = text.str();
  return run;
}

}  // namespace kq::test
