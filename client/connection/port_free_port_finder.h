#pragma once
// The settings' replacement-port search (the port-conflict dialog's "use another port") over the
// connection's free-port search.
#include "client/settings/local_proxy_ports.h"

namespace kq {

FreePortFinder localFreePortFinder();

}  // namespace kq
