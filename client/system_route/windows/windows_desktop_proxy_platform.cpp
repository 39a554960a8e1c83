/*
 * Adapts the desktop proxy interface to the Windows system proxy, which it owns for its whole
 * life. Capture and apply first hand the current listeners to the proxy, then start its operation;
 * release and restore pass the owner's ports as arguments instead, leaving the proxy's listeners
 * untouched here.
 */
#include "client/system_route/windows/windows_desktop_proxy_platform.h"

namespace kq {

WindowsDesktopProxyPlatform::WindowsDesktopProxyPlatform(WindowsProxyServices services)
    : proxy_(std::make_unique<WindowsSystemProxy>(std::move(services))) {}

QCoro::Task<DesktopProxyCapture> WindowsDesktopProxyPlatform::captureSnapshot(LocalProxyListeners listeners) {
  proxy_->setListeners(listeners);
  const RegistryValueSet values = co_await proxy_->captureWindowsProxyValues(true);
  DesktopProxyCapture capture;
  // Residue is judged on the values as captured, and the snapshot is derived from the same read,
  // so both describe one moment even if another program writes afterwards.
  capture.selfResidue = snapshotTargetsOwnedPort(values, listeners.httpPort, listeners.socksPort);
  capture.snapshot = sanitiseWindowsSnapshot(values, listeners.httpPort, proxy_->apiBaseUrls(), listeners.socksPort);
  co_return capture;
}

QCoro::Task<void> WindowsDesktopProxyPlatform::apply(std::optional<nlohmann::ordered_json> storedSnapshot,
                                                     LocalProxyListeners listeners, ApplyCancellation cancellation) {
  // Cancellation is checked once, before the listeners are replaced, so a cancelled apply changes
  // nothing. A cancel arriving later is not noticed here.
  cancellation.throwIfCancelled();
  proxy_->setListeners(listeners);
  co_await proxy_->setWindowsRoute(true, std::move(storedSnapshot));
}

QCoro::Task<bool> WindowsDesktopProxyPlatform::releaseOwned(LocalProxyListeners owned) {
  // An HTTP port of 0 or below means there is none and is passed as an empty optional, while the
  // SOCKS port goes through as it is.
  const std::optional<int> port = owned.httpPort > 0 ? std::optional<int>(owned.httpPort) : std::nullopt;
  co_return co_await proxy_->releaseOwnedWindowsProxy(port, owned.socksPort);
}

QCoro::Task<void> WindowsDesktopProxyPlatform::restore(const nlohmann::ordered_json& snapshot,
                                                       LocalProxyListeners owner) {
  nlohmann::ordered_json copy = snapshot;  // the caller's object may not outlive the first suspension
  co_await proxy_->restoreWindowsSnapshot(std::move(copy), owner.httpPort, owner.socksPort);
}

QCoro::Task<SystemProxyObservation> WindowsDesktopProxyPlatform::observe() {
  co_return co_await proxy_->observeSystemProxy();
}

void WindowsDesktopProxyPlatform::clearApplied() { proxy_->clearAppliedConnections(); }

}  // namespace kq
