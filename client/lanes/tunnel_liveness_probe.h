#pragma once
// The in-tunnel liveness probe: does a new connection through the running tunnel reach the
// internet? One plain HTTP request through the session's local HTTP listener (the core's HTTP
// proxy inbound on 127.0.0.1) to a public connectivity-check host, judged by the reply's status
// line. A local listener that refuses, is slow or asks for credentials makes the probe unavailable,
// not failed: the caller then falls back to the core's ping. UI thread only.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/records/route_records.h"

namespace kq {

// Both answer "/generate_204"; tried in this order, the second only after the first failed.
inline constexpr std::array<std::string_view, 2> kTunnelProbeHosts = {"connectivitycheck.gstatic.com",
                                                                      "www.google.com"};
inline constexpr std::chrono::milliseconds kTunnelProbeConnectLimit{2000};
inline constexpr std::chrono::milliseconds kTunnelProbeReplyLimit{16000};

// One attempt through 127.0.0.1:<port> to `host`: unavailable "proxy_refused" (no connection
// within the connect limit), "proxy_auth" (407) or "no_port"; failed "gateway_<code>" (502, 503,
// 504), "bad_reply", "timeout" or "closed"; else ok "status_<code>". The socket is closed before
// it returns.
QCoro::Task<TunnelProbeOutcome> probeTunnelTarget(int port, std::string host, Clock& clock = Clock::system());

// The hosts in turn until an attempt does not fail: its outcome, or the last failure, with the
// time from before the first attempt to the end of the last. A missing port or one outside
// 1..65535 is unavailable "no_port" at once, without a socket.
QCoro::Task<TunnelProbeOutcome> probeTunnelLiveness(
    std::optional<int> port,
    std::vector<std::string> hosts = std::vector<std::string>(kTunnelProbeHosts.begin(), kTunnelProbeHosts.end()),
    Clock& clock = Clock::system());

}  // namespace kq
