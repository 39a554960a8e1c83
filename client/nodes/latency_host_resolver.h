#pragma once
// The latency test's name pre-resolution: every distinct node host to one IPv4 address, so the
// probes need not use the operating system's resolver (which a TUN session or a split-horizon DNS
// can distort). The system's own resolver is asked first; when it gives nothing usable, public
// resolvers are queried directly over UDP, pair by pair. UI thread, asynchronous sockets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

struct DnsServerEndpoint {
  std::string address;
  std::uint16_t port = 53;
};

struct LatencyHostResolverSetup {
  Clock* clock = nullptr;  // default Clock::system()
  // The system's own resolver (NameResolver::resolve by default).
  std::function<QCoro::Task<std::vector<std::string>>(std::string host)> systemResolve;
  // Direct stages, each queried in parallel; default 223.5.5.5 + 119.29.29.29, then 1.1.1.1 + 8.8.8.8.
  std::vector<std::vector<DnsServerEndpoint>> directStages;
};

class LatencyHostResolver {
 public:
  static constexpr std::chrono::milliseconds kSystemLimit{5000};
  static constexpr std::chrono::milliseconds kDirectLimit{4000};
  static constexpr std::chrono::milliseconds kQueryLimit{1800};

  explicit LatencyHostResolver(LatencyHostResolverSetup setup = {});

  // Host name to IPv4 address for the trimmed, distinct, non-empty hosts that resolved.
  QCoro::Task<std::map<std::string, std::string>> resolveAll(std::vector<std::string> hosts);
  QCoro::Task<std::optional<std::string>> resolveHost(std::string host);
  // One A query to one server; none for a failed check, a socket error or the time limit.
  static QCoro::Task<std::optional<std::string>> queryDirect(DnsServerEndpoint server, std::string host, Clock& clock);

 private:
  QCoro::Task<std::optional<std::string>> systemAnswer(std::string host);
  QCoro::Task<std::optional<std::string>> directAnswer(std::string host);

  LatencyHostResolverSetup setup_;
  Clock& clock_;
};

}  // namespace kq
