#pragma once
// The system proxy operations the connection service runs for its session: keep the desktop's
// proxy settings before the first write, apply or release the proxy for the local listeners,
// mark the owner, and restore what a session left behind. One implementation per platform.
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/system_route_enums.h"
#include "client/foundation/errors/app_exception.h"

namespace kq {

// A system proxy step that could not be done; the text says which and why.
class SystemProxyException : public AppException {
 public:
  explicit SystemProxyException(const std::string& message) : AppException(message) {}
};

struct LocalProxyListeners {
  int httpPort = 0;
  int socksPort = 0;
};

class SystemProxyOps {
 public:
  virtual ~SystemProxyOps() = default;

  // Forgets the proxy entries captured in memory by an earlier apply.
  virtual void clearCapturedProxyEntries() = 0;
  // Records the settings in force and the owner, unless a record is stored already.
  virtual QCoro::Task<void> captureDesktopProxyState(LocalProxyListeners listeners) = 0;
  // Restores a stored record; true when one was found and handled, false when there was none.
  virtual QCoro::Task<bool> recoverDesktopProxyState() = 0;
  // Applies (true) the proxy for the listeners, or releases (false) a proxy that is still ours.
  virtual QCoro::Task<void> setPlatformRoute(bool enable, LocalProxyListeners listeners) = 0;
  // Makes sure an owner record exists.
  virtual QCoro::Task<void> writeLegacyProxyOwner(LocalProxyListeners listeners) = 0;
  // Compares the live settings with what the apply of this session wrote; fails when they cannot
  // be read.
  virtual QCoro::Task<SystemProxyObservation> observeSystemProxy() = 0;
  // The connection service's listener ports now, for the steps that take none (recovery at start).
  virtual void setCurrentListeners(LocalProxyListeners) {}

  // The operations of the platform the app runs on.
  static std::shared_ptr<SystemProxyOps> platform();
};

}  // namespace kq
