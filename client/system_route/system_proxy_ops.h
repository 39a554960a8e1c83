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
  // The SOCKS listener runs: only then does the desktop's SOCKS proxy point at it. Its port still
  // counts as ours for ownership.
  bool socksEnabled = true;
};

// Tells an apply that has overrun its time limit to write nothing more, not even a rollback: the
// restore queued behind it works from whatever it finds. Copies share one flag; UI thread only.
class ApplyCancellation {
 public:
  void cancel() { *cancelled_ = true; }
  bool cancelled() const { return *cancelled_; }
  // Checked before every write: fails with SystemProxyException once cancelled.
  void throwIfCancelled() const;

 private:
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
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
  // An apply writes nothing more once `cancellation` is cancelled.
  virtual QCoro::Task<void> setPlatformRoute(bool enable, LocalProxyListeners listeners,
                                             ApplyCancellation cancellation) = 0;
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
