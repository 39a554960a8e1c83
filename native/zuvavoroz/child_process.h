#pragma once
// The one seam through which the core starts programs. The POSIX implementation vforks on the
// launcher thread, gives the child an explicit environment and no descriptor but its standard
// three, and has it killed when the host process ends, however it ends; a Windows implementation
// (CreateProcessW without handle inheritance) goes behind the same class.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ChildLaunch {
  std::string program;                 // absolute path
  std::vector<std::string> args;       // without the program itself
  Environment environment;             // the complete environment of the child
  std::function<void(std::string_view line)> onOutput;  // stdout and stderr lines, reader thread
  std::function<void(int status)> onExit;  // exit code, or 128 + signal; reaper thread
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // kills a child that still runs and joins its threads

  // Throws std::runtime_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(ChildLaunch launch);

  // Writes the whole of `input` to the child's standard input, then closes it. False when the
  // child went away first.
  virtual bool writeInputAndClose(std::string_view input) = 0;
  virtual std::optional<int> exitStatus() const = 0;
  virtual bool waitForExit(std::chrono::milliseconds limit) = 0;
  virtual void terminate() = 0;  // polite stop request
  virtual void kill() = 0;
  virtual long pid() const = 0;
};

// This process's environment without the named variables.
Environment environmentWithout(const std::vector<std::string>& names);

}  // namespace zuv
