/*
 * Supplies both sides of a proxy test: small servers on loopback threads, real programs run as
 * child processes, and clients that speak SOCKS5 or HTTP to a proxy. The in-process servers share
 * one shape: the constructor binds a port chosen by the system and starts a thread that polls in
 * 50 ms steps, and the destructor raises a stop flag and joins that thread before closing the
 * socket. The HTTP target and the fetch clients agree on a repeating byte pattern, so a damaged
 * body is noticed as well as a short one. A typical test starts the target, then a proxy server,
 * checks that it is ready, and fetches through it.
 */
#include "native/zuvavoroz/testing/test_peers.h"

#include "native/zuvavoroz/engine.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zuv::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPatternPeriod = 23;  // of the target's body

// Port 0 lets bind choose a free port, which the servers below then read back with getsockname.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // The 15 seconds limit each later send or receive, not the whole exchange. When they run out the
  // call returns -1 with EAGAIN, which sendAll and recvExact report as failure, so a silent proxy
  // fails a test instead of hanging it.
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Closes its descriptor at the end of the scope. To hand the descriptor on, copy it out and set
// `fd` to -1, as openSocks5Tunnel does.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error; without it SIGPIPE could end the whole test
// process.
bool sendAll(int fd, const void* data, size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// End of stream before `size` bytes is a failure too, and `out` may then hold part of the data.
bool recvExact(int fd, void* out, size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads an HTTP response with a Content-Length body; the body's byte count, or nullopt.
std::optional<int64_t> readResponse(int fd, std::atomic<int64_t>* progress) {
  std::string head;
  char c;
  // Reading one byte at a time stops exactly after the blank line, so no body byte is swallowed
  // with the head and the body loop starts at offset 0.
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    if (!recvExact(fd, &c, 1)) return std::nullopt;
    head.push_back(c);
  }
  if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return std::nullopt;
  size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return std::nullopt;
  // 16 is the length of "Content-Length: "; stoll stops at the carriage return after the digits.
  int64_t expected = std::stoll(head.substr(at + 16));
  int64_t received = 0;
  constexpr size_t kBuffer = 256 * 1024;
  std::vector<char> buffer(kBuffer);
  // The body repeats with a short period, so each chunk is compared in one go with the pattern
  // from the chunk's offset on; byte by byte, the check would cost more than the proxy under test.
  static const std::vector<char> pattern = [] {
    // The extra period leaves room for a full buffer compared from the largest start, 22: that
    // needs 262144 + 22 bytes, and the pattern has 262144 + 23.
    std::vector<char> bytes(kBuffer + kPatternPeriod);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = targetByte(static_cast<int64_t>(i));
    return bytes;
  }();
  while (received < expected) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The start in the pattern follows from the bytes already received: after 100 bytes it is 100
    // % 23 = 8, so the next byte must be 'i'.
    if (std::memcmp(buffer.data(), pattern.data() + received % kPatternPeriod, static_cast<size_t>(n)) != 0) {
      return std::nullopt;
    }
    received += n;
    if (progress) *progress = received;
  }
  // A connection that ends early leaves `received` short, and a body longer than announced can
  // push it past `expected`; both give nullopt. An expected size of 0 skips the loop and returns
  // 0.
  return received == expected ? std::optional<int64_t>(received) : std::nullopt;
}

}  // namespace

// Runs from 'a' at offset 0 to 'w' at 22, then starts again at 23. Since 23 does not divide the
// usual block sizes, a lost block shifts the pattern: 4096 % 23 is 2, so the byte after the gap is
// two letters off.
char targetByte(int64_t offset) { return static_cast<char>('a' + offset % kPatternPeriod); }

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, with '=' where input is
// missing: "ab" becomes 0x616200, indexes 24, 22 and 8, so "YWI=". The casts to uint8_t keep bytes
// above 127 from being sign-extended into the rest of the chunk.
std::string base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t chunk = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) chunk |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) chunk |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

int freeLoopbackPort() {
  // Below the system's ephemeral range (32768 on), which every outgoing connection and every
  // socket bound to port 0 draws from: a port found free there could be taken again before the
  // engine binds it. Drawn at random, so tests running side by side rarely meet; never the same
  // port twice in one process, since a port handed out is free but not yet held (a test drawing a
  // node's port after its listeners' ports must not get one of those).
  static std::mutex drawing;
  static std::mt19937 draw{std::random_device{}()};
  static std::set<int> handedOut;
  std::uniform_int_distribution<int> ports(24000, 32000);
  // The lock covers both the generator and the set, which all calling threads share.
  std::lock_guard<std::mutex> lock(drawing);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(draw);
    if (handedOut.contains(port)) continue;
    // The probing socket closes at the end of each round, so a returned port is unbound again and
    // the peer can take it.
    Fd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address = loopback(port);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      handedOut.insert(port);
      return port;
    }
  }
  // After 200 unsuccessful draws the result is 0, which callers must not take for a usable port.
  return 0;
}

// This makes a real connection and closes it again without sending anything, so the server under
// test sees one extra, empty connection for each successful probe.
bool portAccepts(int port) {
  Fd socket{connectLoopback(port)};
  return socket.fd >= 0;
}

LoopbackHttpTarget::LoopbackHttpTarget() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The system picks the IPv4 port, and the IPv6 listener then asks for the same number. Listening
  // begins before the thread does, so a client that connects right after construction waits in the
  // backlog.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listener_, 64);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listener6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(static_cast<uint16_t>(port_));
  address6.sin6_addr = in6addr_loopback;
  if (listener6_ >= 0 && (::bind(listener6_, reinterpret_cast<sockaddr*>(&address6), sizeof address6) != 0 ||
                          ::listen(listener6_, 64) != 0)) {
    ::close(listener6_);
    // IPv6 is optional: with -1 here, serve polls the IPv4 listener alone and the destructor skips
    // the second close.
    listener6_ = -1;
  }
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpTarget::~LoopbackHttpTarget() {
  // The thread still polls the listeners until it sees the flag, so they are closed after the
  // join. serve in turn joins its connection threads, so destruction also waits until clients have
  // closed or their 15-second receive limit has passed.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  if (listener6_ >= 0) ::close(listener6_);
}

void LoopbackHttpTarget::serve() {
  std::vector<std::thread> connections;
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {listener6_, POLLIN, 0}};
    // The 50 ms limit bounds how long a raised stop flag goes unnoticed.
    if (::poll(p, listener6_ >= 0 ? 2 : 1, 50) < 1) continue;
    // When both listeners are ready the IPv4 one goes first; the other stays readable and is taken
    // in the next round.
    int fd = ::accept4(p[0].revents & POLLIN ? listener_ : listener6_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connections.emplace_back([fd] {
      Fd connection{fd};
      std::string head;
      char c;
      while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (!recvExact(fd, &c, 1)) return;
        head.push_back(c);
      }
      size_t at = head.find("/bytes/");
      // 7 is the length of "/bytes/". Searching the whole head lets "GET /bytes/1000 HTTP/1.1" and
      // an absolute URI both give 1000, as stoll stops at the space. Without a match the answer is
      // an empty body.
      int64_t size = at == std::string::npos ? 0 : std::stoll(head.substr(at + 7));
      std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      if (!sendAll(fd, response)) return;
      // 64 KiB is a whole number of pattern periods, so every chunk is the same.
      std::vector<char> chunk(kPatternPeriod * 2849);
      // The chunk holds 23 * 2849 = 65527 bytes. It ends with a complete period, so the next one
      // may begin at 'a' again without tracking an offset.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = targetByte(static_cast<int64_t>(i));
      for (int64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (!sendAll(fd, chunk.data(), n)) return;
        left -= static_cast<int64_t>(n);
      }
      // The client closes first, once it has the whole body: a close from this side could race
      // the proxy's delivery of the last bytes (the engine's WebSocket client drops what it still
      // holds when the server side closes).
      while (recvExact(fd, &c, 1)) {
      }
    });
  }
  for (std::thread& connection : connections) connection.join();
}

ProbePeer::ProbePeer(Mode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listener_, 256);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ProbePeer::~ProbePeer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void ProbePeer::serve() {
  std::vector<std::thread> connections;
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) < 1) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.emplace_back([this, fd] {
      Fd connection{fd};
      std::string head;
      char buffer[4096];
      // The wait is polled in short steps here as well, because a client may keep its connection
      // open; the stop flag then ends the thread without waiting for the client to close.
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) < 1) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        // The bytes are read and dropped, so the sender sees a connection that takes its request
        // and stays silent.
        if (mode_ == Mode::Stalled) continue;
        head.append(buffer, static_cast<size_t>(n));
        // One read may carry several requests or only part of one. Each blank line yields one
        // answer and is cut off with the head before it; an unfinished rest stays in `head` for
        // the next read.
        for (size_t end; (end = head.find("\r\n\r\n")) != std::string::npos; head.erase(0, end + 4)) {
          if (!sendAll(fd, std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"))) return;
          // Counted after the send, so a client may hold its answer a moment before answered()
          // shows it.
          ++answered_;
        }
      }
    });
  }
  for (std::thread& connection : connections) connection.join();
}

UdpEchoPeer::UdpEchoPeer() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

UdpEchoPeer::~UdpEchoPeer() {
  stopping_ = true;
  thread_.join();
  ::close(socket_);
}

void UdpEchoPeer::serve() {
  // Larger than the largest UDP payload, so no datagram is cut short.
  char buffer[65536];
  while (!stopping_) {
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, 50) < 1) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    // Counted before the echo goes out, so a client that has its answer finds its datagram in
    // received(). An empty datagram is counted and echoed too.
    ++received_;
    ::sendto(socket_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// Starts the program, feeds it `input`, then waits up to 10 seconds for it to be ready. It returns
// normally even if the program exits or the time runs out, so callers must check ready(). A
// positive `readyPort` takes precedence over `readyText`; with neither, the wait ends at the
// program's exit or the deadline.
PeerProcess::PeerProcess(std::string program, std::vector<std::string> args, int readyPort, std::string input,
                         std::string readyText)
    : output_(std::make_shared<std::string>()), outputMutex_(std::make_shared<std::mutex>()) {
  ChildLaunch launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.environment = environmentWithout({});
  // The callback runs on the reader's thread. It holds its own shared references to the text and
  // the mutex rather than to this object, so it does not depend on the order in which the members
  // are destroyed.
  launch.onOutput = [out = output_, mutex = outputMutex_](std::string_view line) {
    std::lock_guard lock(*mutex);
    out->append(line).push_back('\n');
  };
  child_ = ChildProcess::start(std::move(launch));
  child_->writeInputAndClose(input);
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (child_->exitStatus()) return;
    if (readyPort > 0 ? portAccepts(readyPort) : !readyText.empty() && output().find(readyText) != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

PeerProcess::~PeerProcess() {
  child_->kill();
  child_->waitForExit(5s);
}

// Returns a copy made under the lock, since the reader may append at any moment.
std::string PeerProcess::output() const {
  std::lock_guard lock(*outputMutex_);
  return *output_;
}

// Searches everything printed since the start, so an earlier matching line satisfies it at once.
// The text is checked before the clock, so even a limit of zero looks once.
bool PeerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  for (const auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

std::string engineProgram() { return KQ_ENGINE_PROGRAM; }

namespace {

// Replaces any listen or port in `inbound`. The entries of `sections` replace whole top-level keys
// without merging: a "log" given there drops the default log level unless it repeats it, and an
// "inbounds" drops the server built here.
nlohmann::ordered_json serverConfig(const nlohmann::ordered_json& inbound, int port,
                                    const nlohmann::ordered_json& sections = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json server = inbound;
  server["listen"] = "127.0.0.1";
  server["port"] = port;
  nlohmann::ordered_json config = {{"log", {{"loglevel", "warning"}}},
                                   {"inbounds", nlohmann::ordered_json::array({server})},
                                   {"outbounds", {{{"protocol", "freedom"}}}}};
  for (const auto& [key, value] : sections.items()) config[key] = value;
  return config;
}

}  // namespace

std::unique_ptr<PeerProcess> startEngineServer(const nlohmann::ordered_json& inbound, int port,
                                               const nlohmann::ordered_json& config) {
  return std::make_unique<PeerProcess>(engineProgram(), engineRunArguments(), port, serverConfig(inbound, port, config).dump());
}

std::unique_ptr<PeerProcess> startV2rayServer(const nlohmann::ordered_json& inbound, int port,
                                              const nlohmann::ordered_json& config) {
  // "stdin:" makes v2ray read its configuration from standard input, where PeerProcess writes it.
  return std::make_unique<PeerProcess>("/usr/bin/v2ray", std::vector<std::string>{"-config", "stdin:"}, port,
                                       serverConfig(inbound, port, config).dump());
}

// A TCP connection cannot tell whether a UDP port is served, so readiness comes from the "
// started" text in the output.
std::unique_ptr<PeerProcess> startUdpEngineServer(const nlohmann::ordered_json& inbound, int port,
                                                  const nlohmann::ordered_json& config) {
  return std::make_unique<PeerProcess>(engineProgram(), engineRunArguments(), 0, serverConfig(inbound, port, config).dump(),
                                       " started");
}

std::unique_ptr<PeerProcess> startMicrosocks(int port, const std::string& user, const std::string& pass) {
  std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port)};
  // An empty user starts the server without authentication, whatever `pass` holds.
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
  return std::make_unique<PeerProcess>("/usr/bin/microsocks", args, port);
}

std::optional<TestCertificate> makeTestCertificate(const std::filesystem::path& dir) {
  TestCertificate cert{dir / "server.crt", dir / "server.key"};
  // With no ready port or text, the constructor waits for openssl to exit, up to 10 seconds.
  // `-nodes` leaves the key without a passphrase, so a server can load it unattended, and the
  // subjectAltName carries the names a TLS client checks.
  PeerProcess openssl("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       cert.keyFile.string(), "-out", cert.certFile.string(), "-days", "1", "-subj", "/CN=kq.test",
                       "-addext", "subjectAltName=DNS:kq.test,IP:127.0.0.1"},
                      0);
  // Allows up to 5 more seconds (500 * 10 ms) for the file. A file may exist before its content is
  // complete, hence the short pause after the loop.
  for (int i = 0; i < 500 && !std::filesystem::exists(cert.certFile); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  if (!std::filesystem::exists(cert.certFile) || !std::filesystem::exists(cert.keyFile)) return std::nullopt;
  return cert;
}

EngineKeyPair makeEngineKeyPair(const std::string& command) {
  auto output = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  ChildLaunch launch;
  launch.program = engineProgram();
  launch.args = {command};
  launch.environment = environmentWithout({});
  launch.onOutput = [output, mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    output->append(line).push_back('\n');
  };
  auto child = ChildProcess::start(std::move(launch));
  child->writeInputAndClose({});
  child->waitForExit(10s);
  child.reset();  // joins the reader: every line is in
  std::lock_guard lock(*mutex);
  // Gives the rest of the line after `label`, or an empty string when the label is missing, so a
  // failed command shows up as empty keys. The callback ends each line with a newline, which marks
  // where the value stops.
  auto value = [&](const std::string& label) {
    size_t at = output->find(label);
    if (at == std::string::npos) return std::string();
    at += label.size();
    return output->substr(at, output->find('\n', at) - at);
  };
  return {value("PrivateKey: "), value("Password (PublicKey): ")};
}

// Call this before starting the engine, because a process gets its environment at launch. The
// certificate is copied into a directory of its own, apart from its private key. SSL_CERT_DIR
// takes the place of the default directories, so the system's is listed too; a later call with
// another parent directory replaces the earlier one.
void trustForEngines(const TestCertificate& cert) {
  std::filesystem::path dir = cert.certFile.parent_path() / "trusted";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(cert.certFile, dir / "test-ca.pem", std::filesystem::copy_options::overwrite_existing);
  ::setenv("SSL_CERT_DIR", ("/etc/ssl/certs:" + dir.string()).c_str(), 1);
}

namespace {

// The greeting (with the options' account when given) and one request of `command` for
// host:port on a connection to a SOCKS5 listener; the bound address of the reply, or nullopt.
std::optional<sockaddr_in> socks5Request(int fd, char command, const std::string& host, int port, const FetchOptions& options) {
  bool withAuth = !options.user.empty();
  // Offers a single method, 2 for user and password or 0 for none. The explicit lengths are needed
  // because the zero byte would otherwise end the string early.
  std::string greeting = withAuth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  unsigned char reply[4];
  if (!sendAll(fd, greeting) || !recvExact(fd, reply, 2) || reply[0] != 5) return std::nullopt;
  if (reply[1] == 2) {
    // Version 1, then each field behind a one-byte length, so neither may exceed 255 bytes: user
    // "bob" with password "x" is sent as 1, 3, "bob", 1, "x".
    std::string auth = "\x01";
    auth.push_back(static_cast<char>(options.user.size()));
    auth += options.user;
    auth.push_back(static_cast<char>(options.pass.size()));
    auth += options.pass;
    if (!sendAll(fd, auth) || !recvExact(fd, reply, 2) || reply[1] != 0) return std::nullopt;
  } else if (reply[1] != 0) {
    return std::nullopt;
  }
  std::string request("\x05", 1);
  request.push_back(command);
  request.push_back('\x00');
  if (host == "127.0.0.1" || host == "0.0.0.0") {
    // These two addresses go out as type 1 with four raw bytes. Any other host goes as type 3, a
    // name behind a one-byte length, which leaves the lookup to the proxy.
    request += host == "127.0.0.1" ? std::string("\x01\x7f\x00\x00\x01", 5) : std::string("\x01\x00\x00\x00\x00", 5);
  } else {
    request.push_back('\x03');
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F, 0x90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  // The four bytes are version, status, reserved and address type; a status other than 0 means the
  // request was refused.
  if (!sendAll(fd, request) || !recvExact(fd, reply, 4) || reply[1] != 0) return std::nullopt;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  if (reply[3] == 1) {
    unsigned char rest[6];
    if (!recvExact(fd, rest, 6)) return std::nullopt;
    // Address and port arrive in network order, which is how sockaddr_in stores them, so they are
    // copied without conversion.
    std::memcpy(&bound.sin_addr, rest, 4);
    std::memcpy(&bound.sin_port, rest + 4, 2);
    return bound;
  }
  // An IPv6 address takes 16 bytes plus 2 for the port; a name takes its length plus 2. They must
  // be read even though they are unused, or the caller would take them for the first bytes of the
  // tunnel. `bound` then keeps port 0, which udpExchangeViaSocks5 rejects.
  size_t rest = reply[3] == 4 ? 18 : 0;
  if (reply[3] == 3) {
    unsigned char length;
    if (!recvExact(fd, &length, 1)) return std::nullopt;
    rest = length + 2u;
  }
  std::vector<char> skip(rest);
  if (rest && !recvExact(fd, skip.data(), rest)) return std::nullopt;
  return bound;  // an address this client does not use
}

}  // namespace

int openSocks5Tunnel(int proxyPort, int targetPort, const FetchOptions& options) {
  Fd socket{connectLoopback(proxyPort)};
  if (socket.fd < 0 || !socks5Request(socket.fd, '\x01', options.host, targetPort, options)) return -1;
  int fd = socket.fd;
  // Releases ownership, so the destructor leaves the connection open for the caller.
  socket.fd = -1;
  return fd;
}

std::optional<std::string> udpExchangeViaSocks5(int proxyPort, int targetPort, const std::string& payload,
                                                std::chrono::milliseconds wait, const FetchOptions& options) {
  // The association lives as long as its TCP connection.
  Fd control{connectLoopback(proxyPort)};
  if (control.fd < 0) return std::nullopt;
  std::optional<sockaddr_in> relay = socks5Request(control.fd, '\x03', "0.0.0.0", 0, options);
  if (!relay || relay->sin_port == 0) return std::nullopt;
  // A relay may report the unspecified address; the proxy is on loopback, so the datagram goes
  // there.
  if (relay->sin_addr.s_addr == htonl(INADDR_ANY)) relay->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (udp.fd < 0) return std::nullopt;
  // Each datagram starts with two reserved bytes and fragment number 0, followed by the target's
  // address in the same form as in a request.
  std::string datagram("\x00\x00\x00", 3);
  if (options.host == "127.0.0.1") {
    datagram += std::string("\x01\x7f\x00\x00\x01", 5);
  } else {
    datagram.push_back('\x03');
    datagram.push_back(static_cast<char>(options.host.size()));
    datagram += options.host;
  }
  datagram.push_back(static_cast<char>(targetPort >> 8));
  datagram.push_back(static_cast<char>(targetPort & 0xFF));
  datagram += payload;
  if (::sendto(udp.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&*relay), sizeof *relay) < 0) {
    return std::nullopt;
  }
  pollfd p{udp.fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  char answer[65536];
  ssize_t n = ::recv(udp.fd, answer, sizeof answer, 0);
  if (n < 4) return std::nullopt;
  // The answer's header: reserved, fragment, then the sender's address.
  size_t header = answer[3] == 1 ? 10 : answer[3] == 4 ? 22 : answer[3] == 3 ? 7u + static_cast<unsigned char>(answer[4]) : 0;
  // The header is 4 bytes, the address and a 2-byte port: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22
  // for IPv6, and 7 plus the length for a name, so 16 for "localhost". An unknown type gives 0 and
  // is refused here.
  if (header == 0 || static_cast<size_t>(n) < header) return std::nullopt;
  return std::string(answer + header, static_cast<size_t>(n) - header);
}

std::optional<int64_t> fetchViaSocks5(int proxyPort, int targetPort, int64_t size, const FetchOptions& options) {
  Fd socket{openSocks5Tunnel(proxyPort, targetPort, options)};
  if (socket.fd < 0) return std::nullopt;
  std::string get = "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: " + options.host + ":" + std::to_string(targetPort) +
                    "\r\nConnection: close\r\n\r\n";
  if (!sendAll(socket.fd, get)) return std::nullopt;
  // Returning closes the connection through Fd, which is the end of stream the target's connection
  // thread waits for after sending the body.
  return readResponse(socket.fd, options.progress);
}

std::optional<int64_t> fetchViaHttpProxy(int proxyPort, int targetPort, int64_t size, const FetchOptions& options) {
  Fd socket{connectLoopback(proxyPort)};
  if (socket.fd < 0) return std::nullopt;
  std::string target = options.host + ":" + std::to_string(targetPort);
  // A plain HTTP proxy takes the absolute URI in the request line and no CONNECT is sent, so the
  // proxy handles the request itself instead of carrying an opaque tunnel.
  std::string get = "GET http://" + target + "/bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!options.user.empty()) get += "Proxy-Authorization: Basic " + base64(options.user + ":" + options.pass) + "\r\n";
  get += "Connection: close\r\n\r\n";
  if (!sendAll(socket.fd, get)) return std::nullopt;
  return readResponse(socket.fd, options.progress);
}

}  // namespace zuv::testing
