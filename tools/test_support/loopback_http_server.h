#pragma once
// Test peer for the HTTP client tests: a loopback HTTP/1.1 server (plain or TLS with a CA made at
// test time) whose answers are scripted per request, and the certificates it needs.
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslServer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kq::test {

struct TestPki {
  std::string caPem;
  QSslCertificate serverCert;
  QSslKey serverKey;
  // A CA and a server certificate for the DNS name "localhost" only (no IP address).
  static const TestPki& get();
};

struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
};

class LoopbackHttpServer {
 public:
  // Returns the raw response bytes; `close` asks to end the connection after writing them.
  using Handler = std::function<std::string(const ReceivedRequest&, bool& close)>;
  LoopbackHttpServer(bool tls, Handler handler);
  ~LoopbackHttpServer();
  quint16 port() const { return server_->serverPort(); }
  std::string origin(const std::string& host = "127.0.0.1") const;
  const std::vector<ReceivedRequest>& requests() const { return requests_; }
  int connections() const { return connections_; }
  // Sends bytes nobody asked for on every open connection; closes every open connection.
  void pushToAll(const std::string& bytes);
  void closeAll();

 private:
  void serve(QTcpSocket* socket);
  bool tls_;
  Handler handler_;
  std::unique_ptr<QTcpServer> server_;
  std::vector<ReceivedRequest> requests_;
  std::vector<QTcpSocket*> open_;
  int connections_ = 0;
};

}  // namespace kq::test
