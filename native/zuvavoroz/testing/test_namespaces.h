#pragma once
// Network namespaces for the desktop TUN tests: a "client" whose only way out is a veth to a
// "gateway". The gateway holds 10.77.0.1 and fd77::1 on the veth and 10.78.0.1 on its loopback
// (the servers behind the node); the client holds 10.77.0.2 and fd77::2 and routes everything to
// the gateway. Needs root; `skipReason` says why a host cannot make them.
#include <memory>
#include <string>
#include <vector>

#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {

class TestNamespaces {
 public:
  static constexpr const char* kGateway = "10.77.0.1";
  static constexpr const char* kClient = "10.77.0.2";
  static constexpr const char* kGateway6 = "fd77::1";
  static constexpr const char* kService = "10.78.0.1";  // on the gateway's loopback

  TestNamespaces();
  ~TestNamespaces();
  TestNamespaces(const TestNamespaces&) = delete;
  TestNamespaces& operator=(const TestNamespaces&) = delete;

  // Empty when the namespaces are up.
  const std::string& skipReason() const { return skipReason_; }
  const std::string& client() const { return client_; }
  const std::string& gateway() const { return gateway_; }

  // Moves the calling thread into the client namespace; threads it starts afterwards follow it.
  // Call before the core starts any thread of its own.
  bool enterClient();
  // "ip netns exec <namespace>" followed by `command`: the argument vector for a program there.
  static std::vector<std::string> execIn(const std::string& ns, std::vector<std::string> command);
  // Runs `command` in the namespace and gives its output; `status` its exit code.
  static std::string run(const std::string& ns, const std::vector<std::string>& command, int* status = nullptr);
  // Opens a socket of the namespace (created on a thread that enters it).
  static int socketIn(const std::string& ns, int domain, int type);

  // This build's engine as a vmess server for the user `uuid` (the protocol case's unless given)
  // on kGateway:port in the gateway, with its access log in `accessLog` when given.
  std::unique_ptr<PeerProcess> startNode(int port, const std::string& accessLog = {},
                                         const std::string& uuid = kCaseUuid) const;
  // The vmess outbound "p0" of a compact configuration that reaches it.
  static nlohmann::ordered_json nodeOutbound(int port);

  // The client's routing state as text: every rule and every route of every table, IPv4 and IPv6.
  std::string clientRouting() const;

 private:
  std::string client_;
  std::string gateway_;
  std::string skipReason_;
};

}  // namespace zuv::testing
