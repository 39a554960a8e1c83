/*
 * Connects the system proxy steps of a connection to the stored record and to the platform behind
 * it, and builds that chain for Linux and for Windows. A connect captures first and then applies,
 * because apply is given the snapshot that capture stored. Capture and route changes also remember
 * their listener ports in current_, which recovery passes on for cases where the record has no
 * ports to offer. The two factories fill a platform, wrap it in a DesktopProxyState and return the
 * operations over it.
 */
#include "client/system_route/desktop_system_proxy_ops.h"

#include <cstdlib>

#include "client/net/api_domain_manager.h"
#include "client/system_route/desktop_proxy_runner.h"
#include "client/system_route/linux_desktop_proxy.h"
#include "client/system_route/windows/windows_desktop_proxy_platform.h"
#include "client/system_route/windows/windows_proxy_bypass.h"

namespace kq {

QCoro::Task<void> DesktopSystemProxyOps::captureDesktopProxyState(LocalProxyListeners listeners) {
  // Set before the capture, so the ports are remembered even when the capture throws or is
  // skipped.
  current_ = listeners;
  co_await state_->capture(listeners);
}

QCoro::Task<bool> DesktopSystemProxyOps::recoverDesktopProxyState() {
  // The local copy keeps the state alive in the coroutine frame while the call is suspended.
  std::shared_ptr<DesktopProxyState> state = state_;
  co_return co_await state->recover(current_);
}

QCoro::Task<void> DesktopSystemProxyOps::setPlatformRoute(bool enable, LocalProxyListeners listeners,
                                                         ApplyCancellation cancellation) {
  current_ = listeners;
  std::shared_ptr<DesktopProxyState> state = state_;
  if (enable) {
    // The snapshot is read at this moment and is empty when none is stored, so a capture has to
    // finish before this call.
    co_await state->platform().apply(state->readStoredSnapshot(), listeners, std::move(cancellation));
  } else {
    // Disabling goes by the listener ports alone: the snapshot is not read, the cancellation is
    // not used and the platform's answer is dropped.
    co_await state->platform().releaseOwned(listeners);
  }
}

QCoro::Task<void> DesktopSystemProxyOps::writeLegacyProxyOwner(LocalProxyListeners listeners) {
  state_->writeLegacyProxyOwner(listeners);
  co_return;
}

QCoro::Task<SystemProxyObservation> DesktopSystemProxyOps::observeSystemProxy() {
  std::shared_ptr<DesktopProxyState> state = state_;
  co_return co_await state->platform().observe();
}

// The app runs as the desktop user, so its commands need no session target, and GNOME's settings
// are reached in this process wherever GIO sees the store the commands would.
std::shared_ptr<DesktopSystemProxyOps> makeLinuxSystemProxyOps(LinuxSystemProxyOptions options) {
  // Must run before the next statement, which moves options.environment into the command runner.
  std::shared_ptr<const GioProxySettings> gnome = GioProxySettings::open(options.environment);
  LinuxDesktopProxyConfig linux{LinuxProxyCommand(std::nullopt, desktopProxyProcessRunner(std::move(options.environment))),
                                {},
                                {},
                                options.clock,
                                {},
                                std::move(gnome)};
  // A given value wins even when it is an empty string. getenv returns null for an unset variable,
  // and then the field keeps its initial value.
  if (options.currentDesktop) {
    linux.currentDesktop = *options.currentDesktop;
  } else if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) {
    linux.currentDesktop = desktop;
  }
  linux.defaultBypass = defaultProxyBypass(ApiDomainManager::defaultBaseUrls());
  DesktopProxyStateConfig state;
  state.preferences = options.preferences;
  state.platform = std::make_shared<LinuxDesktopProxy>(std::move(linux));
  state.clock = options.clock;
  return std::make_shared<DesktopSystemProxyOps>(std::make_shared<DesktopProxyState>(std::move(state)));
}

std::shared_ptr<DesktopSystemProxyOps> makeWindowsSystemProxyOps(WindowsSystemProxyOptions options) {
  ProxyJournalAppend journal = options.journal ? options.journal : ProxyJournalAppend(appendProxyJournal);
  WindowsProxyServices services;
  services.registry = std::move(options.registry);
  services.wininet = std::move(options.wininet);
  services.runCommand = std::move(options.runCommand);
  services.clock = options.clock;
  services.apiBaseUrls = ApiDomainManager::defaultBaseUrls();
  // Copied here and moved into the state below, so the platform and the state write to the same
  // journal. Moving it here would leave the state with an emptied one.
  services.journal = journal;
  DesktopProxyStateConfig state;
  state.preferences = options.preferences;
  state.platform = std::make_shared<WindowsDesktopProxyPlatform>(std::move(services));
  state.journal = std::move(journal);
  state.clock = options.clock;
  return std::make_shared<DesktopSystemProxyOps>(std::make_shared<DesktopProxyState>(std::move(state)));
}

}  // namespace kq
