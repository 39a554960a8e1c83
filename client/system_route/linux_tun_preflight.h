#pragma once
// LinuxTunPreflight: the Linux answer to a TUN connect. The core creates the device and its
// routes in this process and the engine it starts inherits the right to, so TUN is ready exactly
// when this process holds CAP_NET_ADMIN (root, or the capability given to it); otherwise the
// connect is refused with the administrator prompt's error, and the user stays in system proxy
// mode. There is no elevated restart: nothing of the application runs elevated.
#include <functional>

#include <qcoro/qcorotask.h>

#include "client/system_route/tun_preflight.h"

namespace kq {

class LinuxTunPreflight : public TunPreflight {
 public:
  // `holdsNetAdmin` tells whether this process holds CAP_NET_ADMIN in its effective set.
  explicit LinuxTunPreflight(std::function<bool()> holdsNetAdmin = processHoldsNetAdmin);

  WindowsTunPreflightStatus status(TunnelMode storedMode) const override;
  // Raises LinuxTunRequiresCapabilityException without the capability.
  QCoro::Task<void> ensureReady() override;
  QCoro::Task<ElevatedRestartResult> restartElevated() override;

  static bool processHoldsNetAdmin();

 private:
  std::function<bool()> holdsNetAdmin_;
};

}  // namespace kq
