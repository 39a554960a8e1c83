#pragma once
// Every child process of the application starts here, with an environment built explicitly: the
// child sees the parent's variables (plus overrides) but never the local daemon's HMAC secret.
// Programs are started directly, never through a shell, so no argument can become a command.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

class QProcess;

namespace kq {

class Clock;

inline constexpr const char* kHubrinHmacSecretVariable = "TESSORAN_HUBRIN_HMAC_SECRET";

using ProcessEnvironment = std::map<std::string, std::string>;

// A copy of the current environment with the overrides applied; the HMAC secret is removed under
// any letter case, also when an override supplies it.
ProcessEnvironment childProcessEnvironment(const ProcessEnvironment& overrides = {});

struct ChildProcessOptions {
  std::optional<std::string> workingDirectory;
  ProcessEnvironment environment;  // overrides
  bool detached = false;
};

// Starts the program and returns the running process; fails with ProcessException when it
// cannot be started.
QCoro::Task<std::unique_ptr<QProcess>> runChildProcess(std::string executable, std::vector<std::string> arguments,
                                                       ChildProcessOptions options = {});

struct ChildProcessResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

// Runs a program to its end on the calling thread, which it blocks: for the rare look-up that is
// needed once (the Windows version). Fails with ProcessException when it cannot be started.
ChildProcessResult runChildProcessSync(std::string executable, std::vector<std::string> arguments);

// Runs a program to its end. One that is still running after `limit` is terminated, and killed
// when it has not gone within `killGrace` after that.
QCoro::Task<ChildProcessResult> runChildToCompletion(std::string executable, std::vector<std::string> arguments,
                                                     std::chrono::milliseconds limit, Clock& clock,
                                                     ChildProcessOptions options = {},
                                                     std::chrono::milliseconds killGrace = std::chrono::seconds(2));

}  // namespace kq
