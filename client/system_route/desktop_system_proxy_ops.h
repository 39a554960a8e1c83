#pragma once
// The system proxy operations over the stored record and the running platform's desktop proxy.
#include <memory>
#include <optional>
#include <string>

#include "client/foundation/platform/child_process.h"
#include "client/system_route/desktop_proxy_state.h"
#include "client/system_route/system_proxy_ops.h"
#include "client/system_route/windows/windows_system_proxy.h"

namespace kq {

class DesktopSystemProxyOps : public SystemProxyOps {
 public:
  // The listener ports until the connection service names its own (the defaults of its fields).
  static constexpr LocalProxyListeners kDefaultListeners{21081, 21080};

  explicit DesktopSystemProxyOps(std::shared_ptr<DesktopProxyState> state) : state_(std::move(state)) {}

  void clearCapturedProxyEntries() override { state_->platform().clearApplied(); }
  QCoro::Task<void> captureDesktopProxyState(LocalProxyListeners listeners) override;
  QCoro::Task<bool> recoverDesktopProxyState() override;
  QCoro::Task<void> setPlatformRoute(bool enable, LocalProxyListeners listeners,
                                     ApplyCancellation cancellation) override;
  QCoro::Task<void> writeLegacyProxyOwner(LocalProxyListeners listeners) override;
  QCoro::Task<SystemProxyObservation> observeSystemProxy() override;
  void setCurrentListeners(LocalProxyListeners listeners) override { current_ = listeners; }

  DesktopProxyState& state() { return *state_; }
  LocalProxyListeners currentListeners() const { return current_; }

 private:
  std::shared_ptr<DesktopProxyState> state_;
  LocalProxyListeners current_ = kDefaultListeners;
};

// The Linux set as SystemProxyOps::platform() makes it; tests point it at their own settings.
struct LinuxSystemProxyOptions {
  PreferencesStore* preferences = nullptr;  // default: the app's store
  // Laid over the app's environment for every desktop command (e.g. GSETTINGS_BACKEND,
  // XDG_CONFIG_HOME of a temporary folder).
  ProcessEnvironment environment;
  // Default: XDG_CURRENT_DESKTOP of this process.
  std::optional<std::string> currentDesktop;
  Clock* clock = &Clock::system();
};

std::shared_ptr<DesktopSystemProxyOps> makeLinuxSystemProxyOps(LinuxSystemProxyOptions options = {});

// The Windows set over the registry and WinInet (the Win32 slice's on Windows, an in-memory
// Windows in tests).
struct WindowsSystemProxyOptions {
  std::shared_ptr<WindowsRegistry> registry;  // required
  WinInetOperationsPtr wininet;               // required
  SystemCommandRunner runCommand;             // reg.exe; default the bounded runner
  PreferencesStore* preferences = nullptr;    // default: the app's store
  ProxyJournalAppend journal;                 // default: the error journal
  Clock* clock = &Clock::system();
};

std::shared_ptr<DesktopSystemProxyOps> makeWindowsSystemProxyOps(WindowsSystemProxyOptions options);

}  // namespace kq
