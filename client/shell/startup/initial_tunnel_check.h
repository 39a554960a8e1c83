#pragma once
// The root shell's first look at the tunnel: recover the desktop network a previous run may have
// left changed, then adopt a session that is still running or show the tunnel disconnected. A
// recovery that fails with a cleanup still pending shows that state instead; the entry pool is
// scoped down whenever the tunnel is not known to be clean. Never fails. UI thread only.
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class EntryPool;

struct InitialTunnelCheckHost {
  std::function<QCoro::Task<void>()> recoverDesktopNetwork;  // the tunnel's desktop network recovery
  // Adopts a running session and its node, or shows the shell disconnected. Without one (the
  // desktop's running-session source finds none until the connection service adopts sessions)
  // the shell is shown disconnected.
  std::function<QCoro::Task<void>()> initialStatusCheck;
  std::function<void()> showDisconnected;
  std::function<bool()> cleanupPending;
  std::function<std::optional<std::string>()> lastTeardownError;
  std::function<bool()> shown;  // the shell is still on screen
  std::function<void(bool)> presentCleanupPending;
  std::function<void(const std::string&)> setStatusText;
  // The connection failure message for an error text.
  std::function<std::string(const std::string&)> failureMessage;
  EntryPool* entryPool = nullptr;
  std::function<void()> markCheckDone;
  std::function<void()> startForegroundOnce;
};

// True when the network was recovered and the status checked.
QCoro::Task<bool> recoverAndCheckTunnel(const InitialTunnelCheckHost& host);
QCoro::Task<void> initialTunnelCheck(InitialTunnelCheckHost host);

}  // namespace kq
