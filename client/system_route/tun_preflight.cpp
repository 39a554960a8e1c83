#include "client/system_route/tun_preflight.h"

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

WindowsTunPreflightStatus UnavailableTunPreflight::status(TunnelMode storedMode) const {
  return storedMode == TunnelMode::tun ? WindowsTunPreflightStatus::unavailable : WindowsTunPreflightStatus::notApplicable;
}

QCoro::Task<void> UnavailableTunPreflight::ensureReady() {
  throw UnsupportedError(kUnavailableText);
  co_return;
}

QCoro::Task<ElevatedRestartResult> UnavailableTunPreflight::restartElevated() { co_return ElevatedRestartResult::failed; }

TunPreflight& TunPreflight::platform() {
  // The Windows preflight (Wintun, SCM, UAC, ARM64) is Windows-only code that is not built yet;
  // until it lands every platform refuses TUN rather than start without its checks.
  static TunPreflight* preflight = new UnavailableTunPreflight();  // process-wide, never destroyed
  return *preflight;
}

}  // namespace kq
