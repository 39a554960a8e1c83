#pragma once
// What quitting and closing need of the connection: the user disconnect of the tunnel
// (`Tunnel::disconnect`, true when the teardown was confirmed within its budget), the connection
// core's retained-cleanup flag and `MirdCore::waitForStop`. The connection subsystem implements it;
// until it does, NoTunnelTeardown stands for a build that never opens a tunnel.
#include <chrono>

#include <qcoro/qcorotask.h>

namespace kq {

class TunnelTeardown {
 public:
  virtual ~TunnelTeardown() = default;
  virtual QCoro::Task<bool> disconnect() = 0;
  virtual bool nativeCleanupPending() const = 0;
  // True when a pending stop or retained cleanup settled within `timeout`.
  virtual QCoro::Task<bool> waitForStop(std::chrono::milliseconds timeout) = 0;
};

// No tunnel can exist, so there is never anything to tear down or wait for.
class NoTunnelTeardown : public TunnelTeardown {
 public:
  QCoro::Task<bool> disconnect() override { co_return true; }
  bool nativeCleanupPending() const override { return false; }
  QCoro::Task<bool> waitForStop(std::chrono::milliseconds) override { co_return true; }
};

}  // namespace kq
