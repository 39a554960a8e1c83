#pragma once
// The tunnel teardown that ends a session: the disconnect and the check that follows each bounded
// by 12 s, counted as in flight on the connection fences, whose epoch moves on at its start and its
// end so connects that began before it give up. The account is cleared (`cleanup`) only when both
// steps finished and the tunnel is down. UI thread only.
#include <chrono>
#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

#include "client/connection/records/tunnel_teardown_result.h"
#include "client/foundation/async/clock.h"

namespace kq {

struct ConnectFences;

inline constexpr std::chrono::seconds kTeardownStepLimit{12};

// An error or time-out of either step counts as still connected. An error of `cleanup` ends the
// fence and propagates.
QCoro::Task<TunnelTeardownResult> runBoundedTunnelTeardown(std::function<QCoro::Task<bool>()> disconnect,
                                                           std::function<QCoro::Task<void>()> cleanup,
                                                           std::function<QCoro::Task<bool>()> stillConnected,
                                                           ConnectFences& fences, Clock& clock);

}  // namespace kq
