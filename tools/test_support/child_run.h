#pragma once
// A helper program of a test: started with its standard output in a file, waited for, and its exit
// and output read back. Crash tests kill such children at chosen points and inspect what is left.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kq::test {

struct ChildRun {
  int status = 0;
  std::string out;
  bool killed() const;     // ended by SIGKILL
  bool succeeded() const;  // exited with 0
};

// Starts args[0] with `args`, its standard output written to `output`; fails the test and returns
// -1 when the program cannot be started.
pid_t startChild(const std::vector<std::string>& args, const std::filesystem::path& output);
// Waits for `pid` and reads what it wrote to `output`.
ChildRun finishChild(pid_t pid, const std::filesystem::path& output);
inline ChildRun runChild(const std::vector<std::string>& args, const std::filesystem::path& output) {
  return finishChild(startChild(args, output), output);
}

}  // namespace kq::test
