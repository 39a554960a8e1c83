/*
 * Supplies the fallback preflight that refuses TUN, and selects at compile time the single
 * preflight object that the whole process shares.
 */
#include "client/system_route/tun_preflight.h"

#include "client/foundation/errors/platform_exceptions.h"

#ifdef _WIN32
#include "client/system_route/win32/tun_win32_platform.h"
#include "client/system_route/windows_tun_preflight.h"
#elif defined(__linux__)
#include "client/system_route/linux_tun_preflight.h"
#endif

namespace kq {

WindowsTunPreflightStatus UnavailableTunPreflight::status(TunnelMode storedMode) const {
  return storedMode == TunnelMode::tun ? WindowsTunPreflightStatus::unavailable : WindowsTunPreflightStatus::notApplicable;
}

QCoro::Task<void> UnavailableTunPreflight::ensureReady() {
  throw UnsupportedError(kUnavailableText);
  // Makes this function a coroutine, so the exception above is kept in the task and reaches the
  // caller at co_await, not at the call.
  co_return;
}

QCoro::Task<ElevatedRestartResult> UnavailableTunPreflight::restartElevated() { co_return ElevatedRestartResult::failed; }

TunPreflight& TunPreflight::platform() {
  // Process-wide, never destroyed.
#ifdef _WIN32
  static win32::Win32TunPlatform* windows = new win32::Win32TunPlatform();
  // The platform object is created first because the preflight is built on it.
  static TunPreflight* preflight = new WindowsTunPreflight(*windows);
#elif defined(__linux__)
  static TunPreflight* preflight = new LinuxTunPreflight();
#else
  static TunPreflight* preflight = new UnavailableTunPreflight();
#endif
  return *preflight;
}

}  // namespace kq
