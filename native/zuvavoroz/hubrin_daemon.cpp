#include "native/zuvavoroz/hubrin_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/traffic_tags.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applies while the end of the head has not been seen; the size of a head that arrives complete is
// not compared with it.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kFrameLimit = 64 * 1024;      // what a client may send us in one frame
constexpr size_t kBacklogLimit = 1024 * 1024;  // unsent bytes before a slow reader is dropped
// Connections beyond this are accepted and closed at once.
constexpr size_t kConnectionLimit = 64;
constexpr auto kRequestLimit = 10s;  // for the request head to arrive
constexpr auto kCloseGrace = 1s;     // for the peers to read the close frames

constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lowerDaemon(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Also drops a trailing carriage return. Text of blanks alone gives an empty string.
std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first header of that name wins. The name must be given in lower case, as parseRequest
  // stores them.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Expects a head with at least one line end, which handleRequest ensures by keeping the last one.
// In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters
// from 4. A header line with no colon or no name refuses the whole request.
bool parseRequest(const std::string& head, Request& out) {
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) return false;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string field = head.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    out.headers.emplace_back(lowerDaemon(field.substr(0, colon)), trimmed(field.substr(colon + 1)));
  }
  return true;
}

// Looks for a whole entry of a comma-separated header value, ignoring case: "keep-alive, Upgrade"
// has "upgrade". The token itself must be given in lower case.
bool hasToken(const std::string& list, const std::string& token) {
  std::string all = lowerDaemon(list);
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    if (trimmed(all.substr(at, end - at)) == token) return true;
    at = end + 1;
  }
  return false;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Announces the close because a connection serves one plain request: handleRequest sets `closing`
// before it answers.
std::string response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string errorResponse(int status, const std::string& error) { return response(status, json{{"error", error}}.dump()); }

std::string base64(const unsigned char* bytes, size_t length) {
  // Base64 turns each started group of 3 bytes into 4 characters, so a 20-byte SHA-1 digest needs
  // 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a final zero byte, which falls on the string's
  // own terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

// Computes the answer that the WebSocket handshake requires. The client's key is used as the text
// it sent, without decoding it.
std::string acceptKey(const std::string& key) {
  std::string text = key + kWebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// One server frame (never masked).
std::string frame(uint8_t opcode, const std::string& payload) {
  std::string out;
  // The high bit marks the final fragment: each message goes out whole in one frame.
  out.push_back(static_cast<char>(0x80 | opcode));
  // Lengths below 126 fit in this byte; 126 and 127 say that the length follows in 2 or 8 bytes,
  // high byte first. A payload of 300 bytes is written as 126, 1, 44.
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t(payload.size()) >> shift) & 0xFF));
  }
  return out + payload;
}

// The payload is the status code, high byte first: 1000 becomes 03 E8.
std::string closeFrame(uint16_t code) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  return frame(0x8, payload);
}

// Takes exactly 64 hex digits, which also keeps text[i + 1] in range. Both letter cases decode to
// the same bytes, so writing a signature in another case does not make it a new one for the record
// of used signatures.
bool hexBytes(const std::string& text, std::string& out) {
  if (text.size() != 2 * SHA256_DIGEST_LENGTH) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

std::string hmacBytes(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Loopback names only: a page that rebinds its own host name to 127.0.0.1 sends that name.
bool loopbackHost(const std::optional<std::string>& host, int port) {
  if (!host) return false;
  std::string value = lowerDaemon(*host);
  std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (value == name || value == name + suffix) return true;
  }
  return false;
}

// Has no destructor that closes `fd`: whoever removes a connection from the list must close its
// socket first. `in` holds bytes not yet parsed and `out` bytes not yet sent. The deadline counts
// until the request has been handled, and not for WebSockets.
struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  bool websocket = false;
  bool closing = false;  // close once `out` is sent
  bool dead = false;
  Steady::time_point deadline;
};

}  // namespace

// The signed text must stay the same as the one built in HubrinSignatureCheck::accept, or
// signatures made here would no longer pass there.
std::string hubrinSignature(const std::string& secret, const std::string& path, const std::string& timestamp) {
  std::string bytes = hmacBytes(secret, "v1\nGET\n" + path + "\n" + timestamp);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// Passes a signed request once: the time stamp must lie within the allowed skew, the signature
// must match, and the pair must not have been used before. Without a required signature everything
// passes and nothing is recorded.
bool HubrinSignatureCheck::accept(const std::string& path, const std::optional<std::string>& timestamp,
                                  const std::optional<std::string>& signature, int64_t nowUnix) {
  if (!required()) return true;
  // Forget what can no longer pass the clock check anyway.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = it->first < nowUnix - kSkewSeconds || it->first > nowUnix + kSkewSeconds ? seen_.erase(it) : std::next(it);
  }
  // At most 18 digits always fit in 64 bits, so the conversion below cannot overflow. The
  // digits-only check keeps out the signs and blanks that strtoll would accept.
  if (!timestamp || !signature || timestamp->empty() || timestamp->size() > 18) return false;
  if (timestamp->find_first_not_of("0123456789") != std::string::npos) return false;
  int64_t sent = std::strtoll(timestamp->c_str(), nullptr, 10);
  if (sent < nowUnix - kSkewSeconds || sent > nowUnix + kSkewSeconds) return false;
  std::string given;
  if (!hexBytes(*signature, given)) return false;
  // Signs the time stamp as the text received, not as the parsed number, so leading zeros count.
  std::string expected = hmacBytes(secret_, "v1\nGET\n" + path + "\n" + *timestamp);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; a plain comparison would show how
  // much of a guess was right.
  if (expected.size() != given.size() || CRYPTO_memcmp(expected.data(), given.data(), given.size()) != 0) return false;
  // Recorded only after it has matched, so wrong signatures do not fill the record. A repeat finds
  // its entry already there and is refused.
  return seen_.emplace(sent, given).second;
}

// Owns the listener and the eventfd from construction on and closes both when destroyed. The
// thread must be joined before that, because run() still polls them and destroying a joinable
// std::thread ends the process.
struct HubrinDaemon::Server {
  Server(Snapshot source, std::chrono::milliseconds interval, std::string secret, int boundPort, int fd, int wakeFd)
      : snapshot(std::move(source)), pushInterval(interval), check(std::move(secret)), port(boundPort), listener(fd),
        wake(wakeFd) {}
  ~Server() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  void run();
  void acceptAll();
  void readFrom(Connection& connection);
  void handleRequest(Connection& connection);
  void handleFrames(Connection& connection);
  void flush(Connection& connection);
  void push();
  void shutdownAll();
  std::string snapshotText();

  Snapshot snapshot;
  std::chrono::milliseconds pushInterval;
  HubrinSignatureCheck check;
  int port;
  int listener;
  int wake;
  std::atomic<bool> stopping{false};
  std::vector<Connection> connections;
  std::thread thread;
};

// Gives valid JSON whatever the source does: bytes that are not UTF-8 are replaced, and an
// exception yields a document with no tags instead of ending the thread.
std::string HubrinDaemon::Server::snapshotText() {
  try {
    return snapshot().dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return json{{"snapshot_at_unix", static_cast<int64_t>(std::time(nullptr))}, {"per_tag", json::object()}}.dump();
  }
}

// Accepts until the non-blocking listener has nothing left. Adding to the list may move its
// elements, so no reference to a connection may be held across this call.
void HubrinDaemon::Server::acceptAll() {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Closing the surplus ones matters: left in the queue, they would make poll return at once on
    // every pass.
    if (connections.size() >= kConnectionLimit) {
      ::close(fd);
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.deadline = Steady::now() + kRequestLimit;
    connections.push_back(std::move(connection));
  }
}

// Call it once `in` holds the blank line that ends the head. The checks run in a fixed order, so a
// wrong path gives 404 whatever the method, and a request refused before the signature check does
// not use up its signature. One refused after it, for a bad upgrade, does.
void HubrinDaemon::Server::handleRequest(Connection& connection) {
  size_t end = connection.in.find("\r\n\r\n");
  Request request;
  // Keeps the line end of the last header and leaves out the blank line.
  bool parsed = parseRequest(connection.in.substr(0, end + 2), request);
  // What remains may already be WebSocket frames sent right behind the head; readFrom passes them
  // on.
  connection.in.erase(0, end + 4);
  // Closing is the default for all answers; the completed upgrade below is the one case that takes
  // it back.
  connection.closing = true;
  if (!parsed) {
    connection.out += errorResponse(400, "malformed request");
    return;
  }
  // Browsers add an Origin header to WebSocket handshakes, so refusing it keeps web pages from
  // opening the stream.
  if (!loopbackHost(request.header("host"), port) || request.header("origin")) {
    connection.out += errorResponse(403, "forbidden");
    return;
  }
  const std::string& path = request.target;
  // The target is compared whole, so a path with a query string is not found.
  if (path != "/api/v1/traffic" && path != "/api/v1/traffic/ws") {
    connection.out += errorResponse(404, "not found");
    return;
  }
  if (request.method != "GET") {
    connection.out += errorResponse(405, "method not allowed");
    return;
  }
  if (!check.accept(path, request.header("x-hubrin-timestamp"), request.header("x-hubrin-auth"),
                    static_cast<int64_t>(std::time(nullptr)))) {
    connection.out += errorResponse(401, "unauthorized");
    return;
  }
  if (path == "/api/v1/traffic") {
    connection.out += response(200, snapshotText());
    return;
  }
  auto key = request.header("sec-websocket-key");
  if (!key || key->empty() || !hasToken(request.header("upgrade").value_or(""), "websocket") ||
      !hasToken(request.header("connection").value_or(""), "upgrade") ||
      request.header("sec-websocket-version").value_or("") != "13") {
    connection.out += errorResponse(400, "websocket upgrade expected");
    return;
  }
  connection.closing = false;
  connection.websocket = true;
  connection.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    acceptKey(*key) + "\r\n\r\n";
  connection.out += frame(0x1, snapshotText());  // the first snapshot without waiting for the tick
}

// Handles all complete frames in the buffer and leaves a partial one for the next read. It stops
// at the first close, and later frames are not looked at.
void HubrinDaemon::Server::handleFrames(Connection& connection) {
  std::string& in = connection.in;
  while (!connection.closing && in.size() >= 2) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
    uint8_t opcode = byte(0) & 0x0F;
    bool masked = byte(1) & 0x80;
    uint64_t length = byte(1) & 0x7F;
    size_t at = 2;
    if (length == 126) {
      if (in.size() < 4) return;
      length = (uint64_t(byte(2)) << 8) | byte(3);
      at = 4;
    } else if (length == 127) {
      if (in.size() < 10) return;
      length = 0;
      for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      at = 10;
    }
    // Checked before the payload has arrived, so an oversized frame is never buffered in full, and
    // the sum below cannot overflow. The codes are those of the WebSocket protocol: 1002 for a
    // protocol error, here an unmasked frame, and 1009 for a message too big.
    if (!masked || length > kFrameLimit) {
      connection.out += closeFrame(masked ? 1009 : 1002);
      connection.closing = true;
      return;
    }
    if (in.size() < at + 4 + length) return;
    std::string payload = in.substr(at + 4, length);
    // The four mask bytes stand at `at`, just before the payload, and are used in turn: byte 5 is
    // combined with mask byte 1.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[at + (i % 4)]);
    in.erase(0, at + 4 + length);
    if (opcode == 0x8) {
      // Answers with the client's own code, or with 1000 when it gave none.
      uint16_t code = payload.size() >= 2 ? static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1])) : 1000;
      connection.out += closeFrame(code);
      connection.closing = true;
    } else if (opcode == 0x9) {
      // A pong repeats the ping's payload, and control frames may carry at most 125 bytes.
      connection.out += frame(0xA, payload.substr(0, 125));
    }
    // Text, binary, continuation and pong frames carry nothing the daemon acts on.
  }
}

// Reads until the socket is empty, then parses what has gathered. Input on a closing connection is
// read but thrown away, because poll would otherwise keep reporting it.
void HubrinDaemon::Server::readFrom(Connection& connection) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (!connection.closing) connection.in.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) connection.dead = true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.dead = true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (connection.dead || connection.closing) return;
  if (connection.websocket) {
    handleFrames(connection);
  } else if (connection.in.find("\r\n\r\n") != std::string::npos) {
    handleRequest(connection);
    // Frames that came together with the upgrade request must be handled now: poll reports new
    // bytes, not those already taken into `in`.
    if (connection.websocket) handleFrames(connection);
  } else if (connection.in.size() > kHeaderLimit) {
    connection.out += errorResponse(431, "request head too large");
    connection.closing = true;
  }
}

// Sends as much as the socket takes and keeps the rest for the next pass. MSG_NOSIGNAL turns a
// vanished peer into an error here; without it the signal could end the process.
void HubrinDaemon::Server::flush(Connection& connection) {
  while (!connection.out.empty()) {
    ssize_t n = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      connection.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    connection.dead = true;
    return;
  }
  // Measured after sending, so what counts is the data the peer has not made room for.
  if (connection.out.size() > kBacklogLimit) connection.dead = true;
  if (connection.out.empty() && connection.closing) connection.dead = true;
}

// Builds one snapshot for all WebSocket clients, and none when nobody listens.
void HubrinDaemon::Server::push() {
  bool any = std::any_of(connections.begin(), connections.end(),
                         [](const Connection& c) { return c.websocket && !c.closing && !c.dead; });
  if (!any) return;
  std::string message = frame(0x1, snapshotText());
  for (Connection& connection : connections) {
    if (connection.websocket && !connection.closing && !connection.dead) connection.out += message;
  }
}

void HubrinDaemon::Server::run() {
  auto nextPush = Steady::now() + pushInterval;
  while (!stopping.load()) {
    // The order is fixed: listener first, eventfd second, and connection i at i + 2.
    std::vector<pollfd> fds = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    auto waitUntil = nextPush;
    for (const Connection& connection : connections) {
      short events = POLLIN;
      // Asked for only while there is something to send; an idle socket is nearly always writable
      // and would keep poll from waiting.
      if (!connection.out.empty()) events |= POLLOUT;
      fds.push_back({connection.fd, events, 0});
      if (!connection.websocket) waitUntil = std::min(waitUntil, connection.deadline);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - Steady::now()).count();
    // The cast drops fractions of a millisecond, so 2.7 ms would become 2 and wake the loop too
    // early; the added 1 makes it 3. A time already past gives 0.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (stopping.load()) break;
    if (fds[1].revents & POLLIN) {
      uint64_t ignored = 0;
      [[maybe_unused]] ssize_t n = ::read(wake, &ignored, sizeof ignored);
    }
    // Connections accepted in this pass have no entry in `fds`, so the loop below stops at the
    // count from before.
    size_t known = connections.size();
    if (fds[0].revents & POLLIN) acceptAll();
    for (size_t i = 0; i < known; ++i) {
      Connection& connection = connections[i];
      short revents = fds[i + 2].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) readFrom(connection);
    }
    auto now = Steady::now();
    if (now >= nextPush) {
      push();
      // After a long delay the missed ticks are not made up one by one. With an interval of 1000,
      // a tick due at 5000 and handled at 8200 sets the next to 8200, not 6000.
      nextPush = std::max(nextPush + pushInterval, now);
    }
    for (Connection& connection : connections) {
      if (!connection.websocket && !connection.closing && now > connection.deadline) connection.dead = true;
      // Comes after reading and pushing, so answers and snapshots made in this pass leave in it.
      if (!connection.dead) flush(connection);
    }
    // Removal waits until here so that the indexes into `fds` hold for the whole pass.
    std::erase_if(connections, [](const Connection& c) {
      if (c.dead) ::close(c.fd);
      return c.dead;
    });
  }
  shutdownAll();
}

void HubrinDaemon::Server::shutdownAll() {
  for (Connection& connection : connections) {
    connection.closing = true;
    if (connection.websocket) connection.out += closeFrame(1000);
  }
  // Let the peers read their close frame and answer it before the sockets go: a socket closed
  // with unread input resets the connection, and the reset can overtake the close frame.
  auto deadline = Steady::now() + kCloseGrace;
  // Indexed like `connections`, which therefore loses no element until the end of this function.
  std::vector<bool> halfClosed(connections.size(), false);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      if (connection.dead) continue;
      if (!connection.out.empty()) {
        ssize_t n = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) connection.out.erase(0, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.dead = true;
      }
      if (connection.dead) continue;
      // Once all is sent, the peer sees the end of the stream after its close frame, while its
      // answer can still be read.
      if (connection.out.empty() && !halfClosed[i]) {
        ::shutdown(connection.fd, SHUT_WR);
        halfClosed[i] = true;
      }
      fds.push_back({connection.fd, static_cast<short>(POLLIN | (connection.out.empty() ? 0 : POLLOUT)), 0});
      // Dead connections are left out of `fds`, so this maps each entry back to its connection.
      which.push_back(i);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    // The grace period is shared by all connections, so slow peers do not add up.
    if (fds.empty() || left <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fds[k].fd, buffer, sizeof buffer, 0)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) connections[which[k]].dead = true;
    }
  }
  // Includes the connections marked dead above, whose sockets are still open.
  for (Connection& connection : connections) ::close(connection.fd);
  connections.clear();
}

HubrinDaemon::HubrinDaemon(Snapshot snapshot, std::chrono::milliseconds pushInterval)
    : snapshot_(std::move(snapshot)), pushInterval_(pushInterval) {}

HubrinDaemon::~HubrinDaemon() { stop(); }

HubrinDaemon& HubrinDaemon::instance() {
  static HubrinDaemon* daemon = new HubrinDaemon([] {
    // Runs on the daemon's thread. stop() holds the mutex while it waits for that thread, so a
    // snapshot source must not call start() or stop() on the same daemon.
    Counters counters = Engine::instance().counters();
    return TrafficTags::instance().snapshot(counters.perOutbound, counters.uplink, counters.downlink,
                                            static_cast<int64_t>(std::time(nullptr)));
  });  // lives as long as the process
  return *daemon;
}

// Returns the port in use, kAlreadyRunning while a server exists, or -1; `error` is set in the
// latter two cases. With port 0 the system picks a free port, which getsockname reads back into
// `address`.
int HubrinDaemon::start(uint16_t port, std::string& error) {
  std::lock_guard lock(mutex_);
  if (server_) {
    error = "hubrin daemon already running on 127.0.0.1:" + std::to_string(port_.load());
    return kAlreadyRunning;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("hubrin: socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The message is built before the socket is closed, since close may change errno.
    error = "hubrin: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    error = std::string("hubrin: eventfd: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Read at each start, so a changed variable takes effect with the next start.
  const char* secret = std::getenv(kHubrinSecretVariable);
  int bound = ntohs(address.sin_port);
  server_ = std::make_unique<Server>(snapshot_, pushInterval_, secret ? secret : "", bound, fd, wake);
  // The thread uses a plain pointer; it stays valid because stop() joins the thread before it
  // destroys the server.
  Server* server = server_.get();
  server_->thread = std::thread([server] { server->run(); });
  port_ = bound;
  return bound;
}

// May be called when nothing runs. Otherwise it returns after the thread has ended, which can take
// the grace period for the peers' close frames.
int HubrinDaemon::stop() {
  std::lock_guard lock(mutex_);
  if (!server_) return 0;
  port_ = -1;
  // Set before the eventfd is written, so the loop finds the flag when the write wakes it from
  // poll.
  server_->stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(server_->wake, &one, sizeof one);
  server_->thread.join();
  server_.reset();
  return 0;
}

// Takes no lock, so it answers even while stop() is waiting.
int HubrinDaemon::listeningPort() const { return port_.load(); }

}  // namespace zuv
