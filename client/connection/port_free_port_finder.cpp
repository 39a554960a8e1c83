/*
 * Wraps the synchronous free port search in a task, passing each field of the query straight
 * through.
 */
#include "client/connection/port_free_port_finder.h"

#include "client/connection/port_probe.h"

namespace kq {

FreePortFinder localFreePortFinder() {
  return [](FreePortQuery query) -> QCoro::Task<std::optional<int>> {
    co_return findFreePort(query.base, query.reserved, query.bindAllIpv4, query.probeSharedBind);
  };
}

}  // namespace kq
