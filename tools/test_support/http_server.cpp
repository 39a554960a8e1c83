/*
 * Answers HTTP/1.1 requests from a script. For each connection serve() loops: readRequest() parses
 * a request, State::answer() records it and picks the answer, and writeResponse() sends it, until
 * the stream ends or an answer or request asks to close. The server object, through which a test
 * adds routes and answers, shares one State with the connection handlers, and its mutex guards the
 * lists. The destructor must set stopping before it ends the server, or a held answer would keep
 * its handler waiting.
 */
#include "tools/test_support/http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <tuple>

namespace kq::test {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  // The casts matter because tolower() is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// nullopt at a clean end of stream between requests.
std::optional<HttpRequest> readRequest(LoopbackConnection& c) {
  std::string head;
  try {
    head = c.readUntil("\r\n\r\n", 64 * 1024);
  } catch (const std::runtime_error&) {
    // A runtime_error while reading the head counts as the end of the connection; one thrown
    // further down leaves this function.
    return std::nullopt;
  }
  HttpRequest request;
  std::size_t lineEnd = head.find("\r\n");
  const std::string start = head.substr(0, lineEnd);
  const auto sp1 = start.find(' ');
  // The last space splits off the version: in "GET /a HTTP/1.1" the spaces are at 3 and 6, so the
  // target is the two characters between. With a single space both searches find the same one and
  // the line is refused.
  const auto sp2 = start.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) throw std::runtime_error("bad request line: " + start);
  request.method = start.substr(0, sp1);
  request.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  // The last two bytes of the head are the blank line, so the loop stops before them. Without
  // headers it starts there and does not run.
  for (std::size_t at = lineEnd + 2; at < head.size() - 2;) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // Chunked encoding is checked first and wins over a Content-Length; with neither header the body
  // stays empty.
  if (auto te = request.header("Transfer-Encoding"); te && sameName(*te, "chunked")) {
    for (;;) {
      const std::string sizeLine = c.readUntil("\r\n", 1024);
      // Sizes are hexadecimal, so "1a" means 26 bytes; stoul() stops at the line break or at a
      // chunk extension.
      const std::size_t size = std::stoul(sizeLine, nullptr, 16);
      if (size == 0) {
        c.readUntil("\r\n", 64 * 1024);  // end of (empty) trailers
        break;
      }
      request.body += c.readExactly(size);
      // Skips the line break that follows the data of a chunk and is not part of the body.
      c.readExactly(2);
    }
  } else if (auto length = request.header("Content-Length")) {
    request.body = c.readExactly(std::stoul(*length));
  }
  return request;
}

void writeResponse(LoopbackConnection& c, const HttpResponse& r, bool headRequest) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  // These answers end at the blank line: on a connection that stays open, the client would take
  // body bytes for the start of the next answer.
  const bool bodyless = headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (r.chunked) {
    // A HEAD answer sends no body but still states the length of the one it leaves out.
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless || headRequest) {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless) {
    if (r.chunked) {
      // A chunk of size 0 marks the end, so an empty body sends that mark alone. A body of 12
      // bytes goes out under the size line "c".
      if (!r.body.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", r.body.size());
        out += size + r.body + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += r.body;
    }
  }
  c.write(out);
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

struct HttpServer::State {
  mutable std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, Route>> routes;
  std::deque<HttpResponse> queued;
  std::vector<HttpRequest> requests;
  std::atomic<bool> stopping = false;

  HttpResponse answer(const HttpRequest& request) {
    Route route;
    {
      std::lock_guard lock(mutex);
      // Recorded before an answer is chosen or held, so a test can see the request arrive while
      // its answer still waits.
      requests.push_back(request);
      // The loop does not stop at a match, so the route added last wins for the same method and
      // path.
      for (const auto& [method, path, r] : routes)
        if (method == request.method && path == request.path) route = r;
      if (!route) {
        if (queued.empty()) return HttpResponse::text(404, "no scripted answer");
        HttpResponse next = std::move(queued.front());
        queued.pop_front();
        return next;
      }
    }
    // Called on a copy after the mutex is released, so a route may itself use on(), enqueue() or
    // requests() without a deadlock.
    return route(request);
  }
};

HttpServer::HttpServer() : state_(std::make_shared<State>()), tls_(false) {
  // The handler holds its own reference to the state and does not use the server object.
  server_ = std::make_unique<LoopbackServer>([state = state_](LoopbackConnection& c) { serve(state, c); });
}

HttpServer::HttpServer(TlsServerOptions tls) : state_(std::make_shared<State>()), tls_(true) {
  server_ = std::make_unique<LoopbackServer>([state = state_](LoopbackConnection& c) { serve(state, c); },
                                             std::move(tls));
}

HttpServer::~HttpServer() {
  state_->stopping = true;  // answers waiting for a release give up
  server_.reset();
}

void HttpServer::on(std::string method, std::string path, Route route) {
  std::lock_guard lock(state_->mutex);
  state_->routes.emplace_back(std::move(method), std::move(path), std::move(route));
}

void HttpServer::enqueue(HttpResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(response));
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::string HttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpServer::serve(const std::shared_ptr<State>& state, LoopbackConnection& connection) {
  while (auto request = readRequest(connection)) {
    HttpResponse response = state->answer(*request);
    if (response.release) {
      // Waits in steps of 20 ms so that stopping is noticed even when the test never opens the
      // gate. A promise destroyed without a value also makes the future ready, and the answer is
      // then sent.
      while (response.release->wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (state->stopping) return;
    }
    // Checked after the release, so a drop can be held back too.
    if (response.dropWithoutAnswer) {
      connection.close();
      return;
    }
    writeResponse(connection, response, request->method == "HEAD");
    const auto requestConnection = request->header("Connection");
    if (response.close || (requestConnection && sameName(*requestConnection, "close"))) {
      connection.close();
      return;
    }
  }
}

}  // namespace kq::test
