/*
 * Selects the proxy operations at compile time and reports a cancelled apply as an exception.
 */
#include "client/system_route/system_proxy_ops.h"

#include "client/system_route/desktop_system_proxy_ops.h"

#ifdef _WIN32
#include "client/system_route/win32/system_proxy_win32.h"
#endif

namespace kq {

void ApplyCancellation::throwIfCancelled() const {
  if (cancelled()) throw SystemProxyException("System proxy apply cancelled after its time limit");
}

// The static local is built on the first call, once even if threads race, and later calls share
// that instance.
std::shared_ptr<SystemProxyOps> SystemProxyOps::platform() {
#ifdef _WIN32
  static const std::shared_ptr<SystemProxyOps> ops =
      makeWindowsSystemProxyOps({win32::makeWin32WindowsRegistry(), win32::makeWin32WinInetOperations()});
#else
  static const std::shared_ptr<SystemProxyOps> ops = makeLinuxSystemProxyOps();
#endif
  return ops;
}

}  // namespace kq
