#pragma once
// TunPreflight: what a TUN connect asks the platform before anything starts. On Windows the Wintun
// driver, the administrator rights and ARM64 decide; on Linux the capability to make the device and
// its routes; macOS has no TUN in the engine, so TUN mode is refused there with a clear error and
// never replaced by the system proxy.
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/connection_enums.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/enums/settings_enums.h"

namespace kq {

// `granted`: the platform gave the right in place (Linux), and the connect starts again.
KQ_ENUM(ElevatedRestartResult, spawned, cancelled, failed, granted);

class TunPreflight {
 public:
  static constexpr const char* kUnavailableText = "TUN mode is unavailable on this platform";

  virtual ~TunPreflight() = default;
  // The platform's preflight, created on first use.
  static TunPreflight& platform();

  // notApplicable unless the stored mode is TUN; then the platform's answer.
  virtual WindowsTunPreflightStatus status(TunnelMode storedMode) const = 0;
  // Completes when TUN may be started; raises the platform's refusal otherwise.
  virtual QCoro::Task<void> ensureReady() = 0;
  // Restarts the application with administrator rights where the platform has them.
  virtual QCoro::Task<ElevatedRestartResult> restartElevated() = 0;
  // What an elevated restart awaits before this process ends (the tunnel's disconnect); platforms
  // without the restart ignore it.
  virtual void setBeforeExit(std::function<QCoro::Task<void>()> beforeExit) { (void)beforeExit; }
};

// A platform without TUN: status `unavailable` in TUN mode, ensureReady raises UnsupportedError
// with kUnavailableText, no elevation.
class UnavailableTunPreflight : public TunPreflight {
 public:
  WindowsTunPreflightStatus status(TunnelMode storedMode) const override;
  QCoro::Task<void> ensureReady() override;
  QCoro::Task<ElevatedRestartResult> restartElevated() override;
};

}  // namespace kq
