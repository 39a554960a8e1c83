#pragma once
// The Windows side of the desktop proxy record: the record's state machine drives the Windows
// system proxy through this.
#include <memory>

#include "client/system_route/desktop_proxy_platform.h"
#include "client/system_route/windows/windows_system_proxy.h"

namespace kq {

class WindowsDesktopProxyPlatform : public DesktopProxyPlatform {
 public:
  explicit WindowsDesktopProxyPlatform(WindowsProxyServices services);

  std::string name() const override { return "windows"; }
  std::string displayName() const override { return "Windows"; }
  // The five values and every connection, sanitised with the listeners' ports.
  QCoro::Task<DesktopProxyCapture> captureSnapshot(LocalProxyListeners listeners) override;
  // Its writes are single registry and WinInet calls; the system-route queue keeps a restore
  // behind an apply that overran its limit until it has ended.
  QCoro::Task<void> apply(std::optional<nlohmann::ordered_json> storedSnapshot, LocalProxyListeners listeners,
                          ApplyCancellation cancellation) override;
  QCoro::Task<bool> releaseOwned(LocalProxyListeners owned) override;
  QCoro::Task<void> restore(const nlohmann::ordered_json& snapshot, LocalProxyListeners owner) override;
  QCoro::Task<SystemProxyObservation> observe() override;
  void clearApplied() override;

  WindowsSystemProxy& proxy() { return *proxy_; }

 private:
  std::unique_ptr<WindowsSystemProxy> proxy_;
};

}  // namespace kq
