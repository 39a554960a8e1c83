#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 with scripted answers, plain or over TLS. Routes answer by
// method and exact path; requests no route takes get the queued answers in order, then 404.
// Connections stay open for more requests unless the request or the answer says close.
//
//   kq::test::HttpServer server;
//   server.on("GET", "/api/v1/config", [](const kq::test::HttpRequest&) {
//     return kq::test::HttpResponse::json(200, R"({"ok":true})");
//   });
//   server.enqueue({.status = 503});
//   fetch(server.url("/api/v1/config")) ...;   // http://127.0.0.1:<port>/api/v1/config
//   server.requests()                          // what arrived, in order
//
// An answer can wait for the test (`release`) so slow-server cases need no real-time sleeps:
//   std::promise<void> gate;  server.enqueue({.release = gate.get_future().share()});
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/test_support/loopback_server.h"

namespace kq::test {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool chunked = false;          // send the body chunked instead of with Content-Length
  bool close = false;            // close the connection after this answer
  bool dropWithoutAnswer = false;  // close the connection instead of answering
  std::optional<std::shared_future<void>> release = {};  // answer only once this is ready

  static HttpResponse json(int status, std::string body);
  static HttpResponse text(int status, std::string body);
};

class HttpServer {
 public:
  using Route = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer();
  explicit HttpServer(TlsServerOptions tls);
  ~HttpServer();

  void on(std::string method, std::string path, Route route);
  void enqueue(HttpResponse response);

  std::vector<HttpRequest> requests() const;
  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" + path ("https://" for TLS).
  std::string url(const std::string& path = "/") const;
  std::vector<std::string> errors() const { return server_->errors(); }

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state, LoopbackConnection& connection);

  std::shared_ptr<State> state_;
  bool tls_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace kq::test
