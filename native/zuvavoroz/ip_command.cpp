#include "native/zuvavoroz/ip_command.h"

#include <chrono>
#include <mutex>

#include <unistd.h>

#include "native/zuvavoroz/child_process.h"

namespace zuv {

const std::string& IpCommand::program() {
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return path;
}

IpResult IpCommand::run(const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  IpResult result;
  if (program().empty()) {
    result.output = "iproute2's ip program is not installed";
    return result;
  }
  std::mutex mutex;
  ChildLaunch launch;
  launch.program = program();
  launch.args = args;
  // A fixed locale: the output is parsed, and error texts go into the core's errors.
  launch.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};
  launch.onOutput = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    result.output.append(line).push_back('\n');
  };
  launch.onExit = [](int) {};
  try {
    auto child = ChildProcess::start(std::move(launch));
    child->writeInputAndClose({});
    if (!child->waitForExit(5s)) {
      child->kill();
      child->waitForExit(1s);
    } else {
      result.status = child->exitStatus().value_or(-1);
    }
    child.reset();  // joins the reader: every line is in
  } catch (const std::exception& e) {
    result.output = e.what();
  }
  std::lock_guard lock(mutex);
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

}  // namespace zuv
