#pragma once
// The node of the end-to-end tests, the connect benchmark and the process tests: a vmess server on
// loopback, run by this build's engine, with an access log on standard output and a host table that
// alone puts every "kq.test" host on 127.0.0.1 (so a fetch of the target host that arrives went
// through the tunnel), and the share link of a node on it as providers send it.
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace kq::test {

inline constexpr const char* kStackUuid = "6f0b2d3e-4c5a-4f7b-9d8e-3a2f1b0c9d8e";
inline constexpr const char* kStackTargetHost = "target.kq.test";  // only the server's host table knows it
inline constexpr const char* kStackNodeName = "e2e-vmess";

inline std::unique_ptr<zuv::testing::PeerProcess> startVmessServer(int port) {
  using Json = nlohmann::ordered_json;
  const Json inbound = {{"listen", "127.0.0.1"},
                        {"port", port},
                        {"protocol", "vmess"},
                        {"settings", {{"clients", {{{"id", kStackUuid}, {"alterId", 0}}}}}}};
  const Json config = {{"log", {{"loglevel", "warning"}, {"access", ""}}},
                       {"dns", {{"hosts", {{"domain:kq.test", "127.0.0.1"}}}}},
                       {"inbounds", Json::array({inbound})},
                       {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}}}};
  return std::make_unique<zuv::testing::PeerProcess>(zuv::testing::engineProgram(), zuv::engineRunArguments(), port,
                                                     config.dump());
}

// Three different free loopback ports: the program's HTTP and SOCKS listeners and the node's.
struct StackPorts {
  int http = 0;
  int socks = 0;
  int node = 0;
};
inline StackPorts freeStackPorts() {
  std::set<int> ports;
  while (ports.size() < 3) ports.insert(zuv::testing::freeLoopbackPort());
  auto port = ports.begin();
  StackPorts out;
  out.http = *port++;
  out.socks = *port++;
  out.node = *port;
  return out;
}

// `host`: the node's address as the provider names it (a pooled node's origin may resolve nowhere);
// `network`: its transport as the link names it.
inline std::string vmessShareLink(int serverPort, const std::string& name = kStackNodeName,
                                  const std::string& host = "127.0.0.1", const std::string& network = "tcp") {
  using Json = nlohmann::ordered_json;
  const Json link = {{"v", "2"},         {"ps", name},           {"add", host},        {"port", std::to_string(serverPort)},
                     {"id", kStackUuid}, {"aid", "0"},           {"net", network},     {"type", "none"},
                     {"tls", ""}};
  return "vmess://" + zuv::testing::base64(link.dump());
}

}  // namespace kq::test
