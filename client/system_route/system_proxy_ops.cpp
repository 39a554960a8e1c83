#include "client/system_route/system_proxy_ops.h"

namespace kq {

std::shared_ptr<SystemProxyOps> SystemProxyOps::platform() {
  static const std::shared_ptr<SystemProxyOps> ops = std::make_shared<NoDesktopProxyOps>();
  return ops;
}

// Capturing writes nothing until a backend can apply; the apply below is what fails.
QCoro::Task<void> NoDesktopProxyOps::captureDesktopProxyState(LocalProxyListeners) { co_return; }

QCoro::Task<bool> NoDesktopProxyOps::recoverDesktopProxyState() { co_return false; }

QCoro::Task<void> NoDesktopProxyOps::setPlatformRoute(bool enable, LocalProxyListeners) {
  if (enable) throw SystemProxyException(kNoBackend);
  co_return;
}

QCoro::Task<void> NoDesktopProxyOps::writeLegacyProxyOwner(LocalProxyListeners) { co_return; }

// Nothing was applied, so nothing can be compared.
QCoro::Task<SystemProxyObservation> NoDesktopProxyOps::observeSystemProxy() { co_return SystemProxyObservation::unknown; }

}  // namespace kq
