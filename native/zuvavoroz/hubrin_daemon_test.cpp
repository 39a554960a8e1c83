/*
 * Drives a real daemon over loopback sockets, then checks the signature rules alone with a clock
 * passed in by hand. Plain requests are built as text by request, sent by roundTrip and taken
 * apart by statusOf and bodyOf, while WsClient does the upgrade and then hands out server frames
 * one at a time. Both read through readUntil, whose five second limit makes a silent daemon fail
 * an expectation instead of hanging the run. The fixture's snapshot counts its own calls, so a
 * later document can be told from an earlier one by its number.
 */
#include "native/zuvavoroz/hubrin_daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Returns a connected blocking socket that the caller must close, or -1 when nothing accepts on
// the port.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would end the test process. A failure is not
// reported here, so it shows up only in the answer that is read afterwards.
void sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads until `done` holds for what arrived, the peer closes or 5 s pass.
std::string readUntil(int fd, std::string& buffer, const std::function<bool(const std::string&)>& done) {
  // One deadline covers the whole call. The time left is worked out again before each poll, so a
  // peer that trickles bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done(buffer)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return buffer;
}

// Each header is given without its line ending. The port goes into Host because the daemon judges
// that header too.
std::string request(const std::string& path, const std::vector<std::string>& headers, int port,
                    const std::string& method = "GET") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  return text + "\r\n";
}

// The whole answer to one request (the daemon closes after it).
std::string roundTrip(int port, const std::string& text) {
  int fd = connectTo(port);
  if (fd < 0) return "refused";
  sendAll(fd, text);
  std::string buffer;
  // The predicate never holds, so reading ends when the daemon closes the connection. If it stayed
  // open, the call would return what had arrived after five seconds.
  readUntil(fd, buffer, [](const std::string&) { return false; });
  ::close(fd);
  return buffer;
}

int statusOf(const std::string& answer) {
  // "HTTP/1.1 " is nine characters, so the number is read from index 9: "HTTP/1.1 404 ..." gives
  // 404. Anything else, including the "refused" of roundTrip, gives 0 and matches no expected
  // status.
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The path is what gets signed, not necessarily what gets requested; a test can pass a different
// one to provoke a mismatch.
std::vector<std::string> signedHeaders(const std::string& secret, const std::string& path, int64_t at) {
  std::string t = std::to_string(at);
  return {"X-Hubrin-Timestamp: " + t, "X-Hubrin-Auth: " + hubrinSignature(secret, path, t)};
}

// A minimal WebSocket client: the handshake, then server frames one at a time.
class WsClient {
 public:
  WsClient(int port, const std::vector<std::string>& headers) : fd_(connectTo(port)) {
    std::vector<std::string> all = {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    all.insert(all.end(), headers.begin(), headers.end());
    sendAll(fd_, request("/api/v1/traffic/ws", all, port));
    readUntil(fd_, buffer_, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    size_t end = buffer_.find("\r\n\r\n");
    head_ = buffer_.substr(0, end == std::string::npos ? buffer_.size() : end);
    // Drops only the response head and its blank line. The first frame may have come in the same
    // read, and its bytes must stay in the buffer for next().
    buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 4);
  }
  ~WsClient() { ::close(fd_); }
  const std::string& head() const { return head_; }

  struct Frame {
    int opcode = -1;  // -1: none arrived
    std::string payload;
  };
  // Takes exactly one frame off the front of the buffer and leaves later bytes for the next call.
  // When no whole frame arrives in time, the opcode is -1 and a partial frame stays buffered.
  Frame next() {
    auto complete = [](const std::string& b) {
      if (b.size() < 2) return false;
      size_t length = static_cast<uint8_t>(b[1]) & 0x7F;
      size_t at = 2;
      // A length field of 126 means that the real length follows as two big-endian bytes. With
      // 0x01 0x2C it is 300, so the frame is complete at 4 + 300 = 304 bytes.
      if (length == 126) {
        if (b.size() < 4) return false;
        length = (static_cast<uint8_t>(b[2]) << 8) | static_cast<uint8_t>(b[3]);
        at = 4;
      }
      return b.size() >= at + length;
    };
    readUntil(fd_, buffer_, complete);
    if (!complete(buffer_)) return {};
    size_t length = static_cast<uint8_t>(buffer_[1]) & 0x7F;
    size_t at = 2;
    if (length == 126) {
      length = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
      at = 4;
    }
    // The low four bits of the first byte are the opcode, so 0x81, a final text frame, gives 1.
    Frame frame{static_cast<uint8_t>(buffer_[0]) & 0x0F, buffer_.substr(at, length)};
    buffer_.erase(0, at + length);
    return frame;
  }
  // A masked client frame.
  void send(uint8_t opcode, const std::string& payload) {
    // The length shares its byte with the mask bit, so a payload must not exceed 125 bytes. A ping
    // with "hi" goes out as 89 82, the mask 01 02 03 04, then 69 6B.
    std::string out = {static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {1, 2, 3, 4};
    out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    sendAll(fd_, out);
  }

 private:
  int fd_;
  std::string buffer_;
  std::string head_;
};

// The code is the first two payload bytes, high byte first: 03 E8 is 1000. A close frame without a
// code gives -1.
int closeCode(const std::string& payload) {
  return payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : -1;
}

struct DaemonTest : ::testing::Test {
  // A secret inherited from the surrounding environment would make the unsigned requests fail with
  // 401.
  void SetUp() override { ::unsetenv(kHubrinSecretVariable); }
  void TearDown() override {
    daemon.stop();
    ::unsetenv(kHubrinSecretVariable);
  }
  int start() {
    std::string error;
    int port = daemon.start(0, error);
    EXPECT_GT(port, 0) << error;
    return port;
  }
  // Declared before the daemon, so it is destroyed after it: the snapshot function uses this
  // counter for as long as the daemon lives.
  std::atomic<int> served{0};
  HubrinDaemon daemon{[this] {
                        int n = ++served;
                        return json{{"snapshot_at_unix", 1700000000 + n}, {"per_tag", {{"p0", {{"upload_bytes", n}}}}}};
                      },
                      30ms};
};

TEST_F(DaemonTest, ListensOnLoopbackOnceAndReportsItsPort) {
  EXPECT_EQ(daemon.listeningPort(), -1);
  int port = start();
  EXPECT_EQ(daemon.listeningPort(), port);
  std::string error;
  EXPECT_EQ(daemon.start(0, error), HubrinDaemon::kAlreadyRunning);
  EXPECT_EQ(error, "hubrin daemon already running on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(daemon.listeningPort(), -1);
  // The refused connection shows that the stop closed the listening socket itself, not just the
  // reported port.
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_GT(start(), 0);
}

TEST_F(DaemonTest, ServesTheSnapshotAndRefusesOtherRequests) {
  int port = start();
  std::string answer = roundTrip(port, request("/api/v1/traffic", {}, port));
  ASSERT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
  json body = json::parse(bodyOf(answer));
  // The counter is raised before use, so the first snapshot already carries 1700000001.
  EXPECT_GT(body["snapshot_at_unix"].get<int64_t>(), 1700000000);

  EXPECT_EQ(statusOf(roundTrip(port, request("/api/v1/other", {}, port))), 404);
  // A query string is not stripped before the path is compared.
  EXPECT_EQ(statusOf(roundTrip(port, request("/api/v1/traffic?x=1", {}, port))), 404);
  EXPECT_EQ(statusOf(roundTrip(port, request("/api/v1/traffic", {}, port, "POST"))), 405);
  EXPECT_EQ(statusOf(roundTrip(port, "nonsense\r\n\r\n")), 400);
  // Browser pages: a foreign origin, or a host name rebound to loopback.
  EXPECT_EQ(statusOf(roundTrip(port, request("/api/v1/traffic", {"Origin: https://evil.example"}, port))), 403);
  EXPECT_EQ(statusOf(roundTrip(port, "GET /api/v1/traffic HTTP/1.1\r\nHost: evil.example\r\n\r\n")), 403);
  EXPECT_EQ(statusOf(roundTrip(port, "GET /api/v1/traffic HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n")), 200);
  // The header never ends with a blank line, so the 431 has to come from the size alone. A daemon
  // waiting for the end of the head would leave status 0.
  EXPECT_EQ(statusOf(roundTrip(port, "GET /api/v1/traffic HTTP/1.1\r\nHost: 127.0.0.1:" + std::string(20000, '9'))), 431);
}

TEST_F(DaemonTest, WebSocketPushesSnapshotsUntilTheStopClosesItWith1000) {
  int port = start();
  WsClient ws(port, {});
  ASSERT_EQ(ws.head().rfind("HTTP/1.1 101", 0), 0u) << ws.head();
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The accept value is the Base64 of the SHA-1 over the client's key and the protocol's fixed
  // GUID. The key here must stay the same as the one WsClient sends.
  std::string keyed = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  // A 20-byte digest encodes to 28 characters and a terminating zero, which fits.
  unsigned char accept[64] = {};
  EVP_EncodeBlock(accept, digest, sizeof digest);
  EXPECT_NE(ws.head().find(std::string("Sec-WebSocket-Accept: ") + reinterpret_cast<char*>(accept)), std::string::npos);

  int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    WsClient::Frame frame = ws.next();
    ASSERT_EQ(frame.opcode, 1);
    int64_t at = json::parse(frame.payload)["snapshot_at_unix"].get<int64_t>();
    EXPECT_GT(at, last);
    last = at;
  }
  ws.send(0x9, "hi");
  WsClient::Frame pong;
  // Snapshots keep coming every 30 ms and may precede the pong, so text frames are skipped. A
  // timeout yields opcode -1, which also leaves the loop.
  do pong = ws.next();
  while (pong.opcode == 1);
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "hi");

  EXPECT_EQ(daemon.stop(), 0);
  WsClient::Frame closing;
  // Frames sent before the stop are still readable after it, and the close frame comes behind
  // them.
  do closing = ws.next();
  while (closing.opcode == 1);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closeCode(closing.payload), 1000);
}

TEST_F(DaemonTest, AClientCloseIsAnsweredWithItsCode) {
  int port = start();
  WsClient ws(port, {});
  ASSERT_EQ(ws.next().opcode, 1);
  ws.send(0x8, std::string("\x03\xe8", 2));
  WsClient::Frame closing;
  do closing = ws.next();
  while (closing.opcode == 1);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closeCode(closing.payload), 1000);
}

TEST_F(DaemonTest, WithASecretOnlyFreshlySignedRequestsAreServedAndEachOnce) {
  const std::string secret = "s3cret-\xE2\x9C\x93";
  ::setenv(kHubrinSecretVariable, secret.c_str(), 1);
  int port = start();
  const std::string path = "/api/v1/traffic";
  auto status = [&](const std::vector<std::string>& headers) { return statusOf(roundTrip(port, request(path, headers, port))); };
  // All timestamps derive from this one reading. The refused ones lie 40 seconds away, ten beyond
  // the window, which leaves room for the time the test itself takes.
  int64_t now = nowUnix();
  EXPECT_EQ(status({}), 401);
  EXPECT_EQ(status({"X-Hubrin-Timestamp: " + std::to_string(now)}), 401);
  EXPECT_EQ(status(signedHeaders("other", path, now)), 401);
  EXPECT_EQ(status(signedHeaders(secret, "/api/v1/traffic/ws", now)), 401);  // signed for the other path
  EXPECT_EQ(status(signedHeaders(secret, path, now - 40)), 401);
  EXPECT_EQ(status(signedHeaders(secret, path, now + 40)), 401);
  std::vector<std::string> fresh = signedHeaders(secret, path, now - 5);
  EXPECT_EQ(status(fresh), 200);
  EXPECT_EQ(status(fresh), 401);  // replayed
  // Another timestamp gives another signature, so this is a new pair and not a replay.
  EXPECT_EQ(status(signedHeaders(secret, path, now - 4)), 200);

  WsClient refused(port, {});
  EXPECT_EQ(refused.head().rfind("HTTP/1.1 401", 0), 0u) << refused.head();
  // This same pair was sent above for the other path and refused. Only accepted pairs are
  // remembered, so it is still unused here.
  WsClient accepted(port, signedHeaders(secret, "/api/v1/traffic/ws", now));
  EXPECT_EQ(accepted.head().rfind("HTTP/1.1 101", 0), 0u) << accepted.head();
}

TEST(HubrinSignatureCheck, ClockWindowHexFormsAndReplays) {
  HubrinSignatureCheck check("k");
  const std::string path = "/api/v1/traffic";
  const int64_t now = 1700000000;
  auto sig = [&](int64_t t) { return hubrinSignature("k", path, std::to_string(t)); };
  // The window includes its edges: 30 seconds off in either direction passes, 31 does not.
  EXPECT_TRUE(check.accept(path, std::to_string(now - 30), sig(now - 30), now));
  EXPECT_FALSE(check.accept(path, std::to_string(now - 31), sig(now - 31), now));
  EXPECT_TRUE(check.accept(path, std::to_string(now + 30), sig(now + 30), now));
  // Hex digits count in either case. Replays are matched on the decoded bytes, so the lower-case
  // form of an accepted signature is refused below as already seen.
  std::string upper = sig(now);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check.accept(path, std::to_string(now), upper, now));
  EXPECT_FALSE(check.accept(path, std::to_string(now), sig(now), now));  // the same bytes again
  // The signature covers the digits without the plus sign, so the timestamp as sent is not the
  // text that was signed.
  EXPECT_FALSE(check.accept(path, "+" + std::to_string(now - 1), sig(now - 1), now));
  // Dropping one character leaves 63 hex digits, which cannot be a whole HMAC.
  EXPECT_FALSE(check.accept(path, std::to_string(now - 2), sig(now - 2).substr(1), now));
  EXPECT_FALSE(check.accept(path, std::to_string(now - 2), std::nullopt, now));
  // The two refusals above did not use up this timestamp, so its full signature still passes.
  EXPECT_TRUE(check.accept(path, std::to_string(now - 2), sig(now - 2), now));
  EXPECT_TRUE(HubrinSignatureCheck("").accept(path, std::nullopt, std::nullopt, now));
  EXPECT_EQ(hubrinSignature("key", "/p", "1").size(), 64u);
}

}  // namespace
}  // namespace zuv
