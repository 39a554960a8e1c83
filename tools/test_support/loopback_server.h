#pragma once
// A scripted TCP or TLS server on 127.0.0.1 (an ephemeral port). Every accepted connection runs
// the handler on a thread of its own with blocking reads (10 s read limit, so a broken test fails
// instead of hanging). The destructor stops accepting, shuts every connection down and joins.
//
//   kq::test::LoopbackServer echo([](kq::test::LoopbackConnection& c) {
//     c.write(c.readUntil("\n"));
//   });
//   connect to 127.0.0.1:echo.port() ...
//
//   kq::test::TestCa ca;
//   kq::test::LoopbackServer tls(handler, {.certificate = ca.issue(), .alpn = {"h2", "http/1.1"}});
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/test_support/test_certs.h"

namespace kq::test {

struct TlsServerOptions {
  TestCertificate certificate = {};
  std::vector<TestCertificate> chain = {};  // intermediates sent after the leaf
  std::vector<std::string> alpn = {};       // server preference order; empty: no ALPN
  int minVersion = 0;                  // e.g. TLS1_2_VERSION (0x0303); 0: library default
  int maxVersion = 0;
};

class LoopbackConnection {
 public:
  virtual ~LoopbackConnection() = default;
  // Up to `max` bytes as they arrive; empty at end of stream.
  virtual std::string read(std::size_t max = 65536) = 0;
  // Exactly n bytes; throws std::runtime_error when the stream ends first.
  std::string readExactly(std::size_t n);
  // Everything up to and including `delimiter`; throws when the stream ends or `limit` passes.
  std::string readUntil(std::string_view delimiter, std::size_t limit = 1 << 20);
  virtual void write(std::string_view bytes) = 0;
  // Orderly close (TLS close_notify, then FIN).
  virtual void close() = 0;
  // Abortive close: the peer sees a reset.
  virtual void reset() = 0;
  // TLS only: the negotiated ALPN protocol and the SNI host name the client sent ("" when none).
  virtual std::string alpn() const { return {}; }
  virtual std::string serverName() const { return {}; }

 protected:
  std::string buffered_;  // read ahead by readUntil
  std::string takeBuffered(std::size_t max);
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection&)>;

  explicit LoopbackServer(Handler handler);
  LoopbackServer(Handler handler, TlsServerOptions tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::size_t acceptedConnections() const { return accepted_.load(); }
  // Handshake failures and handler exceptions, in the order they happened.
  std::vector<std::string> errors() const;

 private:
  struct Tls;
  LoopbackServer(Handler handler, std::optional<TlsServerOptions> tls);
  void acceptLoop();
  void serve(int fd);
  void recordError(std::string error);

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> accepted_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> errors_;
  std::thread acceptor_;
};

}  // namespace kq::test
