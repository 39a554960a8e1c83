#pragma once
// The protocols the core carries, each as an upstream server on loopback (key material made when
// the cases are made) and the compact outbound that reaches it; for the end-to-end tests and the
// benchmark alike.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {

inline constexpr const char* kCaseUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct ProtocolCase {
  std::string name;
  // Starts the upstream on 127.0.0.1:port. `sections` add or replace top-level sections (log,
  // routing, outbounds ...) of an engine server's configuration; microsocks takes none.
  std::function<std::unique_ptr<PeerProcess>(int port, const TestCertificate& cert, const nlohmann::ordered_json& sections)>
      upstream;
  // The compact outbound "p0" that reaches the upstream on that port.
  std::function<nlohmann::ordered_json(int port)> outbound;
  // The engine's shadowsocks client writes past its uplink counter; every other one counts.
  bool countsUplink = true;
  // The target as the proxy is asked for it; the upstream finds it on loopback.
  std::string targetHost = "127.0.0.1";
};

// What v2ray carries as well, against engine servers and microsocks.
std::vector<ProtocolCase> protocolCases();
// The protocols the engine gained over v2ray, and an xray client to Debian's v2ray.
std::vector<ProtocolCase> newProtocolCases();
// The case of that name from either list; throws std::out_of_range when there is none.
ProtocolCase protocolCase(const std::string& name);

}  // namespace zuv::testing
