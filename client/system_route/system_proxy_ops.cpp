#include "client/system_route/system_proxy_ops.h"

#include "client/system_route/desktop_system_proxy_ops.h"

namespace kq {

std::shared_ptr<SystemProxyOps> SystemProxyOps::platform() {
  static const std::shared_ptr<SystemProxyOps> ops = makeLinuxSystemProxyOps();
  return ops;
}

}  // namespace kq
