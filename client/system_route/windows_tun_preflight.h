#pragma once
// WindowsTunPreflight: the Windows answer to a TUN connect. ARM64 machines are refused (Wintun is
// x86-64 only), so is a process without administrator rights; a missing Wintun service gets the
// installer shipped next to the executable, whose failure never blocks the connect (the engine's
// own adapter installation follows). The elevated restart goes through the "runas" prompt and ends
// this process once the elevated one runs. All decisions sit over WindowsTunPlatform, so they run
// and are tested anywhere; UI thread only.
#include <chrono>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/system_route/tun_preflight.h"
#include "client/system_route/windows_tun_platform.h"

namespace kq {

class WindowsTunPreflight : public TunPreflight {
 public:
  // Installer results besides its own exit code.
  static constexpr int kInstallerNotFound = -1;
  static constexpr int kInstallerNotStarted = -2;  // also: not allowed to run, or no exit code in time

  static constexpr std::chrono::milliseconds kInstallerLimit{60'000};
  static constexpr std::chrono::milliseconds kInstallerTerminateGrace{1'000};
  static constexpr std::chrono::milliseconds kExitDelay{250};
  static constexpr std::chrono::milliseconds kBeforeExitLimit{5'000};

  // The installer runs only when its SHA-256 is the build's KQ_WINTUN_INSTALLER_SHA256.
  explicit WindowsTunPreflight(WindowsTunPlatform& platform, Clock& clock = Clock::system());
  // The same with the expected digest given (64 hexadecimal digits; empty: never run it).
  WindowsTunPreflight(WindowsTunPlatform& platform, std::string expectedInstallerSha256, Clock& clock);

  // Awaited once the elevated instance runs and before this process ends (the tunnel's
  // disconnect, so no proxy or adapter of ours outlives it), for at most kBeforeExitLimit.
  void setBeforeExit(std::function<QCoro::Task<void>()> beforeExit) override;

  WindowsTunPreflightStatus status(TunnelMode storedMode) const override;
  QCoro::Task<void> ensureReady() override;
  // `spawned` ends the process (the platform's exit does not return on Windows).
  QCoro::Task<ElevatedRestartResult> restartElevated() override;

  bool isArm64Host() const;
  bool isUserAdmin() const;
  bool isWintunServiceRegistered() const;
  // The installer's exit code, or kInstallerNotFound / kInstallerNotStarted.
  QCoro::Task<int> runWintunInstaller();

 private:
  QCoro::Task<bool> installerMayRun(std::string path);
  QCoro::Task<void> runBeforeExit();

  WindowsTunPlatform& platform_;
  std::string expectedInstallerSha256_;
  Clock& clock_;
  std::function<QCoro::Task<void>()> beforeExit_;
};

}  // namespace kq
