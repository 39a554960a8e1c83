#pragma once
// An HTTP proxy on 127.0.0.1 that takes CONNECT only, as a running connection's local HTTP inbound
// does for HTTPS. It records each request line and answers with its status; a 200 tunnels the
// bytes both ways to 127.0.0.1 at the requested port, whatever host was asked for.
//
//   kq::test::ConnectProxy proxy;
//   ... download "https://localhost:<server port>/x" through 127.0.0.1:proxy.port() ...
//   proxy.requestLines()   // {"CONNECT localhost:<server port> HTTP/1.1"}
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/test_support/loopback_server.h"

namespace kq::test {

class ConnectProxy {
 public:
  explicit ConnectProxy(int status = 200);
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requestLines() const;

 private:
  void serve(LoopbackConnection& client);

  int status_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LoopbackServer server_;  // last: its threads stop before the rest goes
};

}  // namespace kq::test
