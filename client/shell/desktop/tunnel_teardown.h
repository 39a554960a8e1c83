#pragma once
// What quitting and closing need of the connection: the user disconnect of the tunnel
// (`Tunnel::disconnect`, true when the teardown was confirmed within its budget), the connection
// core's retained-cleanup flag and `MirdCore::waitForStop`. The desktop wires the connection's.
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

}  // namespace kq
