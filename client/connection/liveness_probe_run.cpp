// The in-tunnel probe as the connection service runs it: kept apart from the probe parts, which
// the document fuzzer links without the lanes library.
#include <string>
#include <utility>
#include <vector>

#include "client/connection/liveness_probe_parts.h"
#include "client/lanes/tunnel_liveness_probe.h"

namespace kq {

QCoro::Task<TunnelProbeOutcome> runInTunnelLivenessProbe(std::optional<int> localHttpPort, Clock& clock) {
  if (isTestEnvironment()) co_return testEnvironmentProbeOutcome();
  std::vector<std::string> hosts(kTunnelProbeHosts.begin(), kTunnelProbeHosts.end());
  auto probe = probeTunnelLiveness(localHttpPort, std::move(hosts), clock);
  co_return co_await std::move(probe);
}

}  // namespace kq
