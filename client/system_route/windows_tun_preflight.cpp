/*
 * Decides whether this process can bring up a TUN tunnel, tries to install a missing driver
 * service and restarts the program elevated. ensureReady refuses by throwing, then hands a missing
 * service to the installer beside the executable and carries on whatever that returns. The
 * installer's digest is checked on a worker first; then the child's exit and two clock timers race
 * to settle one Completer. restartElevated starts the new instance first and only then awaits the
 * hook from setBeforeExit, sleeps and exits. The platform and the clock are held by reference and
 * must outlive the object.
 */
#include "client/system_route/windows_tun_preflight.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QtCore/QProcess>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/platform/child_process.h"
#include "client/system_route/windows_command_line.h"
#include "client/system_route/wintun_installer_digest.h"

namespace kq {
namespace {

constexpr const char* kLog = "[WindowsTunPreflight] ";

void log(const std::string& text) { appLog(kLog + text); }

// The installer's SHA-256, read off the UI thread; nullopt with the reason when it cannot be read.
struct InstallerDigest {
  std::optional<std::string> sha256;
  std::string failure;
};

// A child that outlived its result is killed and freed once it is gone, never left running
// behind a connect that went on without it.
void abandon(std::unique_ptr<QProcess> process) {
  // A child already gone is freed by the unique_ptr on return. A running one is released first,
  // because QProcess's destructor kills the child and then waits for it, which would block this
  // thread.
  if (process->state() == QProcess::NotRunning) return;
  QProcess* raw = process.release();
  QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
  raw->kill();
}

}  // namespace

WindowsTunPreflight::WindowsTunPreflight(WindowsTunPlatform& platform, Clock& clock)
    : WindowsTunPreflight(platform, std::string(build::kWintunInstallerSha256), clock) {}

// The digest is trimmed and lower-cased once here, so capitals or a trailing newline in the given
// value do not matter. A value of blanks alone becomes empty, which installerMayRun answers with
// false.
WindowsTunPreflight::WindowsTunPreflight(WindowsTunPlatform& platform, std::string expectedInstallerSha256,
                                         Clock& clock)
    : platform_(platform), expectedInstallerSha256_(toLowerAscii(trimmed(expectedInstallerSha256))), clock_(clock) {}

void WindowsTunPreflight::setBeforeExit(std::function<QCoro::Task<void>()> beforeExit) {
  beforeExit_ = std::move(beforeExit);
}

bool WindowsTunPreflight::isArm64Host() const { return platform_.isArm64Host(); }
bool WindowsTunPreflight::isUserAdmin() const { return platform_.isUserAdmin(); }
bool WindowsTunPreflight::isWintunServiceRegistered() const { return platform_.isWintunServiceRegistered(); }

WindowsTunPreflightStatus WindowsTunPreflight::status(TunnelMode storedMode) const {
  // Any other stored mode is answered without asking the platform anything. The checks after it
  // keep ensureReady's order, so the status names the same obstacle that the connect would report.
  if (storedMode != TunnelMode::tun) return WindowsTunPreflightStatus::notApplicable;
  if (isArm64Host()) return WindowsTunPreflightStatus::arm64Unsupported;
  if (!isUserAdmin()) return WindowsTunPreflightStatus::needsAdmin;
  // A status is only a hint for the connect's texts: a failed service query reads as a missing
  // driver here, and ensureReady asks again.
  try {
    if (isWintunServiceRegistered()) return WindowsTunPreflightStatus::ready;
  } catch (const std::exception& e) {
    log("Wintun service query failed: " + errorText(e));
  }
  return WindowsTunPreflightStatus::wintunDriverMissing;
}

QCoro::Task<void> WindowsTunPreflight::ensureReady() {
  if (isArm64Host()) throw WindowsTunArm64UnsupportedException();
  if (!isUserAdmin()) throw WindowsTunRequiresAdminException();
  // Unlike in status, an exception from this query is not caught and ends the connect.
  if (isWintunServiceRegistered()) co_return;
  log("Wintun driver service not registered in SCM; invoking bundled pre-installer");
  // Stays empty only when the installer run throws. The negative results -1 and -2 are values like
  // an exit code and take the non-zero branch below.
  std::optional<int> result;
  std::string failure;
  try {
    result = co_await runWintunInstaller();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!result) {
    log("Wintun pre-installer threw " + failure + "; falling through to legacy runtime install path");
  } else if (*result == 0) {
    log("Wintun pre-installer succeeded (exit=0)");
  } else {
    log("Wintun pre-installer returned non-zero exit=" + std::to_string(*result) +
        "; falling through to legacy runtime install path");
  }
}

QCoro::Task<bool> WindowsTunPreflight::installerMayRun(std::string path) {
  // An installer that runs elevated must be the one this build ships: anything else beside the
  // executable (swapped, damaged or planted) is never started.
  if (expectedInstallerSha256_.empty()) {
    log("Wintun pre-installer not run: this build sets no expected SHA-256 (KQ_WINTUN_INSTALLER_SHA256)");
    co_return false;
  }
  // The lambda owns a copy of the path because it runs on another thread. Read errors come back as
  // data in the digest's failure text, so they end in a logged false and not in an exception.
  auto hash = [path]() -> InstallerDigest {
    try {
      const std::optional<std::string> bytes = readFileBytes(path);
      if (!bytes) return {std::nullopt, "the file is gone"};
      return {sha256Hex(*bytes), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, errorText(e)};
    }
  };
  const InstallerDigest digest = co_await runOnWorker(std::move(hash), "kq-wintun-hash");
  if (!digest.sha256) {
    log("Wintun pre-installer not run: cannot read " + path + ": " + digest.failure);
    co_return false;
  }
  if (*digest.sha256 != expectedInstallerSha256_) {
    log("Wintun pre-installer not run: SHA-256 " + *digest.sha256 + " of " + path + " is not the expected " +
        expectedInstallerSha256_);
    co_return false;
  }
  co_return true;
}

QCoro::Task<int> WindowsTunPreflight::runWintunInstaller() {
  const std::string path = wintunInstallerPathBeside(platform_.executablePath());
  // Existence is checked before the digest, so an absent installer gives -1, while one that fails
  // the check gives -2.
  if (path.empty() || !platform_.fileExists(path)) co_return kInstallerNotFound;
  if (!co_await installerMayRun(path)) co_return kInstallerNotStarted;

  std::unique_ptr<QProcess> process;
  try {
    process = co_await runChildProcess(path, {});
  } catch (const std::exception& e) {
    log("Wintun pre-installer could not be started: " + errorText(e));
    co_return kInstallerNotStarted;
  }

  // The first of the exit and the timers decides; the rest find the result settled.
  Completer<int> result;
  // The pointer stays valid across the awaits below, since the coroutine keeps owning the process
  // until abandon takes it.
  QProcess* raw = process.get();
  // A child ended by a signal (or, on Windows, killed) reports no exit code of its own.
  auto exitResult = [raw] {
    return raw->exitStatus() == QProcess::NormalExit ? raw->exitCode() : kInstallerNotStarted;
  };
  auto finished = QObject::connect(raw, &QProcess::finished, [result, exitResult]() mutable {
    if (!result.isCompleted()) result.completeLater(exitResult());
  });
  // A quick installer may have ended before the connection above was made, and its signal would
  // not come again. Without this check the wait would last until the timers gave up.
  if (raw->state() == QProcess::NotRunning && !result.isCompleted()) result.completeLater(exitResult());

  TimerHandle grace;
  // The callback writes to grace in this coroutine's frame, so it must not fire once the frame is
  // gone; the cancel after the await sees to that. An installer that ignores everything settles as
  // -2 after 60,000 + 1,000 ms.
  TimerHandle limit = clock_.singleShot(kInstallerLimit, [this, raw, result, &grace] {
    if (result.isCompleted()) return;
    log("Wintun pre-installer still running after 60s; terminating it");
    // This only asks the child to quit, and it may refuse; the forced kill is left to abandon.
    raw->terminate();
    grace = clock_.singleShot(kInstallerTerminateGrace, [result]() mutable {
      if (!result.isCompleted()) result.completeLater(kInstallerNotStarted);
    });
  });
  auto outcome = result.future();
  const int code = co_await outcome;
  // The limit goes first, so it can no longer arm a new grace timer after grace has been
  // cancelled.
  limit.cancel();
  grace.cancel();
  QObject::disconnect(finished);
  abandon(std::move(process));
  co_return code;
}

QCoro::Task<void> WindowsTunPreflight::runBeforeExit() {
  if (!beforeExit_) co_return;
  try {
    // Both a timeout and a failure of the hook end in a log line, so the caller always reaches its
    // exit.
    co_await withTimeout(beforeExit_(), kBeforeExitLimit, clock_);
  } catch (const TimeoutException&) {
    log("Disconnect before exit did not finish within " + std::to_string(kBeforeExitLimit.count()) +
        "ms; exiting anyway");
  } catch (...) {
    log("Disconnect before exit failed: " + errorText(std::current_exception()) + "; exiting anyway");
  }
}

QCoro::Task<ElevatedRestartResult> WindowsTunPreflight::restartElevated() {
  const std::string path = platform_.executablePath();
  const std::string arguments = elevatedRestartArguments(platform_.executableArguments());
  log("Triggering UAC self-restart: " + path + " (args=" + (arguments.empty() ? "<none>" : arguments) + ")");
  const int answer = platform_.shellExecuteRunas(path, arguments);
  // 5 gives cancelled, 32 still gives failed and 33 goes on. On a refusal the hook has not run, so
  // this instance keeps its connection.
  if (answer <= kShellExecuteSuccessAbove)
    co_return answer == kShellExecuteAccessDenied ? ElevatedRestartResult::cancelled : ElevatedRestartResult::failed;

  log("Elevated instance spawned; delaying 250ms before exit to narrow mutex race window");
  // Our proxy settings and adapter go with us: the disconnect runs before the process ends.
  co_await runBeforeExit();
  // The sleep starts after the hook has ended, so a hanging hook puts the exit at 5,000 + 250 ms.
  co_await clock_.sleep(kExitDelay);
  log("Exiting current process now");
  platform_.exitProcess(0);
  // Reached only with a platform whose exitProcess returns, as the scripted one in the tests does.
  co_return ElevatedRestartResult::spawned;
}

}  // namespace kq
