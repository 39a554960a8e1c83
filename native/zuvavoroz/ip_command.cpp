/*
 * Runs the ip program as a child process and turns its end into an IpResult. run() picks ip or the
 * route helper, starts the child with a fixed environment, gathers its lines and waits for a
 * bounded time. The helper path is shared state under helperMutex, so setting it affects only runs
 * that read it afterwards.
 */
#include "native/zuvavoroz/ip_command.h"

#include <chrono>
#include <mutex>

#include "native/zuvavoroz/child_process.h"
#include "native/zuvavoroz/route_request.h"

namespace zuv {

namespace {

std::mutex helperMutex;
std::string helperPath;

// The verb is looked for at index 2 only: {"-4", "route", "add"} is a change, while {"route",
// "add", "x"} has "x" there and is not.
bool isChange(const std::vector<std::string>& args) {
  return args.size() > 2 && (args[2] == "add" || args[2] == "del");
}

}  // namespace

const std::string& IpCommand::program() { return systemIpProgram(); }

void IpCommand::setRouteHelper(std::string path) {
  std::lock_guard lock(helperMutex);
  helperPath = std::move(path);
}

std::string IpCommand::routeHelper() {
  std::lock_guard lock(helperMutex);
  return helperPath;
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
  if (isChange(args) && !processHoldsNetAdmin()) {
    std::string helper = routeHelper();
    if (!helper.empty()) launch.program = std::move(helper);
  }
  launch.args = args;
  // A fixed locale: the output is parsed, and error texts go into the core's errors.
  launch.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};
  launch.onOutput = [&](std::string_view line) {
    // The reader delivers lines while this thread waits, so the append needs the lock.
    std::lock_guard lock(mutex);
    result.output.append(line).push_back('\n');
  };
  launch.onExit = [](int) {};
  try {
    auto child = ChildProcess::start(std::move(launch));
    child->writeInputAndClose({});
    // On a timeout status stays -1, and the killed child gets up to one more second to end.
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
