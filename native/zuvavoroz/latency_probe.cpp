/*
 * Measures the latency of a proxy outbound by sending HTTP GETs through a throwaway engine that
 * carries only that outbound. LatencyProbes::start registers a task and runs runLatencyProbe on a
 * detached thread; callers poll by id for the JSON answer and call forget to release it. The probe
 * dials the proxy server directly where it can, starts a ProbeEngine with a loopback SOCKS
 * inbound, then has measure time a first and a repeated request. A single Budget carries the
 * deadline and the cancel flag through the steps. Failures travel as thrown ProbeFailure values
 * and become JSON in probeFailure.
 */
#include "native/zuvavoroz/latency_probe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "native/zuvavoroz/child_process.h"
#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/engine.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kDefaultTimeoutMs = 5000;
// At this many unfinished probes, start refuses with -1; each probe may hold a thread and an
// engine process.
constexpr int kMaxRunningProbes = 64;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxWarmBody = 64 * 1024;  // a bigger answer is not fetched a second time
constexpr auto kSlice = 20ms;                // how often a wait looks at the cancel flag

// Why a probe ended early: the stage names the part of the path that failed.
struct ProbeFailure {
  // More than a label: probeFailure derives the failure kind from it, and runLatencyProbe decides
  // by it whether to try the next target.
  std::string stage;
  std::string error;
};

// Owns one descriptor and closes it once, hence no copying. A negative value stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Shared by the steps of one probe, so time spent in one is gone for the next. It only refers to
// the cancel flag, which must outlive it.
struct Budget {
  Steady::time_point deadline;
  const std::atomic<bool>& cancelled;

  // Milliseconds for the next wait, at most one slice; throws at the deadline or on cancel.
  int slice(const char* stage, const std::string& what) const {
    // Cancel is looked at before the deadline, so a cancelled probe reports "cancelled" even when
    // its time has also run out.
    if (cancelled.load()) throw ProbeFailure{"cancelled", "ping cancelled"};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) throw ProbeFailure{stage, what};
    // With 900 ms left this gives 20, with 7 ms left it gives 7. Callers wait that long and ask
    // again, which is how a long wait notices a cancel.
    return static_cast<int>(std::min<std::chrono::milliseconds>(left, kSlice).count());
  }
};

int64_t msSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// A TCP connection to host:port, waiting in slices. A refusal or an unreachable host fails with
// `stage`; so does running out of time, with the stage "timeout" when `stallIsTimeout`.
int dial(const std::string& host, int port, const Budget& budget, const char* stage, bool stallIsTimeout) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    throw ProbeFailure{stage, "dial " + where + ": cannot resolve: " + gai_strerror(rc)};
  }
  // Frees the address list on each way out, including the throws below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  // Holds the reason of the latest address that failed; it is thrown only once the whole list has
  // been tried.
  std::string error = "dial " + where + ": no address";
  for (addrinfo* it = found; it; it = it->ai_next) {
    int fd = ::socket(it->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, it->ai_addr, it->ai_addrlen) == 0) return fd;
    // EINPROGRESS is the normal start of a non-blocking connect; another error settles this
    // address at once.
    if (errno != EINPROGRESS) {
      error = "dial " + where + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    // slice() may throw from inside, so the catch closes the socket and passes the failure on.
    // Running out of time thus ends the whole dial instead of moving to the next address.
    try {
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, budget.slice(stallIsTimeout ? "timeout" : stage, "dial " + where + ": no answer in time"));
        if (ready < 0 && errno != EINTR) throw ProbeFailure{stage, "dial " + where + ": " + std::strerror(errno)};
        if (ready <= 0) continue;
        // A socket also becomes writable when its connect fails; SO_ERROR tells the two apart.
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError == 0) return fd;
        error = "dial " + where + ": " + std::strerror(soError);
        break;
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  throw ProbeFailure{stage, error};
}

void sendAll(int fd, const std::string& data, const Budget& budget, const char* stage) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Sends first and waits only when the socket takes no more. MSG_NOSIGNAL turns a closed peer
    // into an error here instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The stage "tunnel_closed" allows runLatencyProbe to go on to another target.
      throw ProbeFailure{"tunnel_closed", std::string(stage) + ": send failed: " + std::strerror(errno)};
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, budget.slice("timeout", std::string(stage) + ": no progress in time"));
  }
}

// Appends what arrives to `into`; false at the end of the stream.
bool receiveSome(int fd, std::string& into, const Budget& budget, const std::string& what) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, budget.slice("timeout", what + ": no answer in time"));
    // Nothing has arrived in this slice, or a signal interrupted it; the next call to slice()
    // decides whether to go on.
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    // A hard receive error is reported like the end of the stream, and the caller picks the stage
    // that fits.
    return false;
  }
}

// Counts what `buffer` already holds, so it can be called again with a larger total. It may end up
// holding more than `count`, since receiveSome takes whatever has arrived.
void receiveExactly(int fd, std::string& buffer, size_t count, const Budget& budget, const char* stage) {
  while (buffer.size() < count) {
    if (!receiveSome(fd, buffer, budget, stage)) throw ProbeFailure{"proxy_connect", std::string(stage) + ": connection closed"};
  }
}

// SOCKS5 without authentication to the probe engine's own inbound, asking for host:port by name.
void socksConnect(int fd, const ProbeTarget& target, const Budget& budget) {
  // The name's length travels in a single byte of the request.
  if (target.host.size() > 255) throw ProbeFailure{"build", "target host name too long"};
  // Version 5, one method offered, method 0 for no authentication. The explicit length of 3 keeps
  // the zero byte, at which a plain C string would end.
  sendAll(fd, std::string("\x05\x01\x00", 3), budget, "socks greeting");
  std::string reply;
  receiveExactly(fd, reply, 2, budget, "socks greeting");
  if (reply[0] != 0x05 || reply[1] != 0x00) throw ProbeFailure{"proxy_connect", "socks greeting refused"};
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(target.host.size());
  request += target.host;
  // The port goes out high byte first: 80 is sent as 0x00 0x50.
  request += static_cast<char>((target.port >> 8) & 0xff);
  request += static_cast<char>(target.port & 0xff);
  sendAll(fd, request, budget, "socks connect");
  reply.clear();
  // Five bytes are enough to learn the full length: the fourth is the address type, and for a name
  // the fifth is its length.
  receiveExactly(fd, reply, 5, budget, "socks connect");
  if (reply[1] != 0x00) throw ProbeFailure{"proxy_connect", "socks connect refused (reply " + std::to_string(int(reply[1])) + ")"};
  size_t length = 0;
  switch (reply[3]) {
    // Counts the whole reply from its first byte: 4 of header, the address, 2 of port, so 10 for
    // IPv4.
    case 0x01: length = 4 + 4 + 2; break;
    case 0x04: length = 4 + 16 + 2; break;
    case 0x03: length = 4 + 1 + static_cast<unsigned char>(reply[4]) + 2; break;
    default: throw ProbeFailure{"proxy_connect", "socks connect: bad address type"};
  }
  // The rest must be read although it is not used, or it would stand in front of the HTTP status
  // line that fetch expects.
  receiveExactly(fd, reply, length, budget, "socks connect");
}

std::string lowerProbe(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One GET over the connection; true when the connection can carry another request.
bool fetch(int fd, const ProbeTarget& target, const Budget& budget) {
  // Asks for keep-alive because measure wants to send a second GET over the same connection.
  sendAll(fd,
          "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + "\r\nUser-Agent: zuvavoroz-ping\r\n" +
              "Accept: */*\r\nConnection: keep-alive\r\n\r\n",
          budget, "request");
  std::string buffer;
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) throw ProbeFailure{"target_http", "answer headers too long"};
    if (!receiveSome(fd, buffer, budget, "answer")) {
      // Silence points to the tunnel and a partial answer to the target; both stages let the next
      // target be tried.
      throw ProbeFailure{buffer.empty() ? "tunnel_closed" : "target_http",
                         buffer.empty() ? "connection closed before any answer" : "answer cut short"};
    }
  }
  std::istringstream head(buffer.substr(0, end));
  std::string line;
  std::getline(head, line);
  int status = 0;
  // Position 9 is just past "HTTP/1.1 ", and three status digits make 12 the shortest usable line.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12 || std::sscanf(line.c_str() + 9, "%3d", &status) != 1 ||
      status < 100) {
    throw ProbeFailure{"target_http", "not an HTTP answer"};
  }
  std::optional<size_t> contentLength;
  // Only an HTTP/1.1 answer starts out as reusable; the headers below can only take that back.
  bool reusable = line.rfind("HTTP/1.1", 0) == 0;
  while (std::getline(head, line)) {
    // getline splits at "\n" and leaves the "\r" of each line in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name = lowerProbe(line.substr(0, line.find(':')));
    std::string value = line.find(':') == std::string::npos ? "" : lowerProbe(line.substr(line.find(':') + 1));
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "connection" && value.find("close") != std::string::npos) reusable = false;
    // An encoded body, such as a chunked one, is not parsed, so its end is unknown and the
    // connection cannot be used again.
    if (name == "transfer-encoding") reusable = false;
  }
  // Such answers end with their headers, so a Content-Length on a 304 must not be waited for.
  const bool noBody = status == 204 || status == 304 || status < 200;
  if (noBody) return reusable;
  // Without a length the body has no known end, and a large one is not worth reading. The answer
  // still counts as the cold measurement; there is just no second request.
  if (!contentLength || *contentLength > kMaxWarmBody) return false;
  // Part of the body may have come in with the headers, so reading goes on from what follows the
  // blank line.
  std::string body = buffer.substr(end + 4);
  while (body.size() < *contentLength) {
    if (!receiveSome(fd, body, budget, "answer body")) return false;
  }
  // Bytes beyond the announced length would be taken for the start of the next answer, so the
  // connection is not reused then.
  return reusable && body.size() == *contentLength;
}

bool parseUrl(const std::string& url, ProbeTarget& target) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The path is pasted into the request line by fetch, where a space or line break would change
  // the request.
  if (target.path.find_first_of(" \r\n") != std::string::npos) return false;
  size_t colon = authority.rfind(':');
  target.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // Five digits at most keep stoi in range; the real port bounds are checked at the end.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    target.port = std::stoi(port);
  }
  return !target.host.empty() && target.port > 0 && target.port < 65536 &&
         target.host.find_first_of(" \r\n/@") == std::string::npos;
}

// Binds to port 0 so the system picks a free port, then reads back which one. Fd closes the socket
// on return, which frees the port for the engine to listen on. Returns 0 on failure.
int freeLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// The engine's environment with one processor for its Go runtime: a probe engine carries a single
// connection, and the threads a runtime with more would start cost about a third of each engine's
// CPU when several probes start together.
Environment probeEnvironment() {
  Environment environment = engineEnvironment(Engine::instance().assetDir());
  // Removes an entry that is already there, so that the name occurs once with the value below.
  std::erase_if(environment, [](const auto& entry) { return entry.first == "GOMAXPROCS"; });
  environment.emplace_back("GOMAXPROCS", "1");
  return environment;
}

// The throwaway engine of one probe; killed (not asked) when the probe ends.
class ProbeEngine {
 public:
  // Returns only when the engine accepts connections on its loopback port, so measure can dial at
  // once. Otherwise it throws with the stage that applies.
  ProbeEngine(const json& outbound, const Budget& budget) {
    const std::string program = Engine::enginePath();
    if (program.empty()) throw ProbeFailure{"build", "engine program not found beside the core library"};
    port_ = freeLoopbackPort();
    if (port_ == 0) throw ProbeFailure{"build", "no free loopback port for the probe"};
    // The inbound matches what socksConnect speaks: SOCKS without authentication, TCP only.
    json config = {{"log", {{"loglevel", "none"}}},
                   {"inbounds",
                    {{{"tag", "probe-in"},
                      {"listen", "127.0.0.1"},
                      {"port", port_},
                      {"protocol", "socks"},
                      {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
                   {"outbounds", {outbound}}};
    ChildLaunch launch;
    launch.program = program;
    launch.args = engineRunArguments();
    launch.environment = probeEnvironment();
    // The output callback gets its own shares of the tail and the mutex instead of `this`, so a
    // late line still finds them alive.
    auto tail = tail_;
    auto mutex = mutex_;
    const std::vector<std::string> secrets = secretsOf(config);
    launch.onOutput = [tail, mutex, secrets](std::string_view line) {
      std::lock_guard lock(*mutex);
      // Secrets are cut out before a line is stored, because the tail can end up in the error
      // text. Only the last 20 lines are kept.
      tail->push_back(redacted(std::string(line), secrets));
      if (tail->size() > 20) tail->pop_front();
    };
    launch.onExit = [](int) {};
    try {
      child_ = ChildProcess::start(std::move(launch));
    } catch (const std::exception& e) {
      throw ProbeFailure{"build", std::string("engine did not start: ") + e.what()};
    }
    child_->writeInputAndClose(config.dump());
    for (;;) {
      // Checked before each connection attempt: an engine that has exited will not open its port,
      // and waiting on would turn its reason into a plain timeout.
      if (auto status = child_->exitStatus()) {
        std::this_thread::sleep_for(20ms);  // the reader passes on the engine's last words
        std::lock_guard lock(*mutex_);
        throw ProbeFailure{"build", "engine refused the outbound (status " + std::to_string(*status) + "): " + exitReason(*tail_, 2)};
      }
      int wait = budget.slice("timeout", "engine did not open its listener in time");
      Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      // This connection only proves that the listener is up; Fd closes it, and measure opens its
      // own.
      if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      // Sleeps at most 5 ms between attempts, so a fast engine costs little extra waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
    }
  }
  ~ProbeEngine() {
    child_->kill();
    child_->waitForExit(2s);
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<std::deque<std::string>> tail_ = std::make_shared<std::deque<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  int port_ = 0;
};

// The server the outbound dials first, for the protocols that reach it over TCP.
std::optional<std::pair<std::string, int>> tcpServerOf(const json& outbound) {
  const std::string protocol = outbound.value("protocol", "");
  // These two run over UDP, so a TCP dial to their server would say nothing about it.
  if (protocol == "hysteria" || protocol == "wireguard") return std::nullopt;
  const json& settings = outbound.contains("settings") ? outbound["settings"] : json::object();
  for (const char* key : {"vnext", "servers"}) {
    if (settings.contains(key) && settings[key].is_array() && !settings[key].empty()) {
      // Only the first server is looked at. When no address and port are found, the result is
      // empty and runLatencyProbe skips the direct dial.
      const json& server = settings[key][0];
      if (server.contains("address") && server["address"].is_string() && server.contains("port") &&
          server["port"].is_number_integer()) {
        return std::make_pair(server["address"].get<std::string>(), server["port"].get<int>());
      }
    }
  }
  return std::nullopt;
}

json probeFailure(const ProbeFailure& failure) {
  // A server that stalls in the direct dial reports the stage "dial", not "timeout", and so counts
  // as transport_failed rather than as a target problem.
  static const std::set<std::string> targetSide = {"timeout", "target_handshake", "target_http"};
  const bool target = targetSide.count(failure.stage) > 0;
  // The proxy answered, so the node is degraded rather than dead.
  return {{"ok", false},
          {"failure_kind", target ? "target_unreachable" : failure.stage == "cancelled" ? "unknown" : "transport_failed"},
          {"degraded", target},
          {"error", failure.error},
          {"failure_stage", failure.stage}};
}

struct Measured {
  // Covers the loopback dial, the SOCKS exchange and the first GET, but not the start of the
  // engine.
  int64_t coldMs = 0;
  // Empty when the connection could not be reused or the second GET failed.
  std::optional<int64_t> warmMs;
};

Measured measure(int enginePort, const ProbeTarget& target, const Budget& budget) {
  const auto start = Steady::now();
  Fd fd(dial("127.0.0.1", enginePort, budget, "proxy_connect", true));
  socksConnect(fd.get(), target, budget);
  const bool reusable = fetch(fd.get(), target, budget);
  Measured out{msSince(start), std::nullopt};
  if (!reusable) return out;
  // The cold time is already a valid result, so a failed second GET, even one that ran out of
  // time, only leaves warmMs empty. A cancel still ends the probe.
  try {
    const auto warmStart = Steady::now();
    fetch(fd.get(), target, budget);
    out.warmMs = msSince(warmStart);
  } catch (const ProbeFailure& f) {
    if (f.stage == "cancelled") throw;
  }
  return out;
}

}  // namespace

// Entries that cannot be used are skipped without a word; `error` is set only when nothing usable
// is left. Broken JSON does not throw here but ends in the same message as an empty list.
std::vector<ProbeTarget> readProbeTargets(const std::string& dir, std::string& error) {
  std::ifstream in(dir + "/" + kProbeTargetsFile);
  if (!in) {
    error = std::string("ping: no ") + kProbeTargetsFile + " in " + dir;
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json document = json::parse(text, nullptr, false);
  std::vector<ProbeTarget> out;
  if (document.is_object() && document.contains("targets") && document["targets"].is_array()) {
    for (const json& entry : document["targets"]) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
      ProbeTarget target;
      target.url = entry["url"].get<std::string>();
      // Reads target.url while filling the same object, which works because parseUrl writes only
      // the host, port and path.
      if (!parseUrl(target.url, target)) continue;
      target.label = entry.contains("label") && entry["label"].is_string() ? entry["label"].get<std::string>() : target.host;
      out.push_back(std::move(target));
    }
  }
  if (out.empty()) error = std::string("ping: ") + kProbeTargetsFile + " in " + dir + " names no usable http:// target";
  return out;
}

json runLatencyProbe(const std::string& outboundJson, uint32_t timeoutMs, const std::vector<ProbeTarget>& targets,
                     const std::atomic<bool>& cancelled) {
  // The deadline is fixed once, here, and covers the direct dial, the engine start and all targets
  // together. A timeout of 0 means the default.
  const Budget budget{Steady::now() + std::chrono::milliseconds(timeoutMs == 0 ? kDefaultTimeoutMs : timeoutMs), cancelled};
  try {
    if (targets.empty()) throw ProbeFailure{"build", "ping: no probe target configured"};
    json compact = json::parse(outboundJson, nullptr, false);
    if (!compact.is_object()) throw ProbeFailure{"build", "ping: outbound is not a JSON object"};
    json outbound;
    try {
      outbound = translateOutbound(compact);
    } catch (const ConfigError& e) {
      throw ProbeFailure{"build", std::string("ping: ") + e.what()};
    }
    // Tells a proxy that cannot be reached from one that stalls, before the engine hides both
    // behind its own SOCKS answer.
    if (auto server = tcpServerOf(outbound)) Fd reached(dial(server->first, server->second, budget, "dial", false));
    // One engine serves the whole list of targets; leaving the try block, by return or throw,
    // kills it.
    ProbeEngine engine(outbound, budget);
    std::optional<ProbeFailure> first;
    for (size_t i = 0; i < targets.size(); ++i) {
      try {
        Measured measured = measure(engine.port(), targets[i], budget);
        // The warm time is preferred: cold 240 and warm 80 give returned_ms 80. Without a warm
        // time, returned_ms is 240 and used_cold_fallback is true.
        return {{"ok", true},
                {"returned_ms", measured.warmMs.value_or(measured.coldMs)},
                {"cold_ms", measured.coldMs},
                {"warm_ms", measured.warmMs ? json(*measured.warmMs) : json(nullptr)},
                {"target", targets[i].url},
                {"target_label", targets[i].label},
                {"used_fallback_target", i > 0},
                {"used_cold_fallback", !measured.warmMs}};
      } catch (const ProbeFailure& f) {
        // The first target's failure is the one reported, even if later targets fail in other
        // ways.
        if (!first) first = f;
        // Only a target that failed on its side is worth trying another.
        if (f.stage != "target_http" && f.stage != "tunnel_closed") break;
      }
    }
    // Always set at this point: the list is not empty, and each pass either returns or records a
    // failure.
    throw *first;
  } catch (const ProbeFailure& f) {
    return probeFailure(f);
  } catch (const std::exception& e) {
    return probeFailure({"unknown", std::string("ping: ") + e.what()});
  }
}

namespace {

// Shared by the registry and the probe's thread. The mutex guards `answer`; the flag is atomic
// because Budget reads it without a lock.
struct ProbeTask {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::optional<std::string> answer;
};

// The mutex guards the map and the next id. `running` is atomic because finished threads lower it
// without taking the mutex.
struct Registry {
  std::mutex mutex;
  std::map<int64_t, std::shared_ptr<ProbeTask>> tasks;
  int64_t next = 1;
  std::atomic<int> running{0};
};

Registry& registry() {
  static Registry* r = new Registry();  // probe threads may outlive static destruction
  return *r;
}

}  // namespace

LatencyProbes& LatencyProbes::instance() {
  static LatencyProbes probes;
  return probes;
}

int64_t LatencyProbes::start(std::string outboundJson, uint32_t timeoutMs, std::vector<ProbeTarget> targets) {
  Registry& r = registry();
  auto task = std::make_shared<ProbeTask>();
  int64_t id;
  {
    std::lock_guard lock(r.mutex);
    // The check and the increment below sit under one lock, so two callers cannot both take the
    // last slot.
    if (r.running.load() >= kMaxRunningProbes) return -1;
    id = r.next++;
    r.tasks[id] = task;
    ++r.running;
  }
  try {
    // The thread holds its own share of the task, which keeps the cancel flag valid for the Budget
    // even after forget has dropped the entry.
    std::thread([task, outboundJson = std::move(outboundJson), timeoutMs, targets = std::move(targets)] {
      std::string answer = runLatencyProbe(outboundJson, timeoutMs, targets, task->cancelled).dump();
      {
        // The lock covers only the hand-over of the finished text, so poll is not held up while
        // the probe runs.
        std::lock_guard lock(task->mutex);
        task->answer = std::move(answer);
      }
      --registry().running;
    }).detach();
  } catch (const std::system_error&) {
    // The system could not give a thread, so the entry and the slot are taken back and the caller
    // gets -1, as when the limit is reached.
    std::lock_guard lock(r.mutex);
    r.tasks.erase(id);
    --r.running;
    return -1;
  }
  return id;
}

// An empty result means either an unknown id or a probe still at work. A finished answer can be
// read repeatedly until forget is called.
std::optional<std::string> LatencyProbes::poll(int64_t id) {
  std::shared_ptr<ProbeTask> task;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().tasks.find(id);
    if (it == registry().tasks.end()) return std::nullopt;
    // Takes a share of the task and lets go of the registry before locking the task, so the two
    // locks are never held together here.
    task = it->second;
  }
  std::lock_guard lock(task->mutex);
  return task->answer;
}

// Only raises the flag; the probe sees it at its next slice() and then stores an answer with the
// stage "cancelled". The entry stays until forget. Returns -1 for an unknown id.
int32_t LatencyProbes::cancel(int64_t id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().tasks.find(id);
  if (it == registry().tasks.end()) return -1;
  it->second->cancelled = true;
  return 0;
}

void LatencyProbes::forget(int64_t id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().tasks.find(id);
  if (it == registry().tasks.end()) return;
  // Must come before the erase, after which the id no longer leads to the task; a probe still
  // running would go on to its deadline.
  it->second->cancelled = true;
  registry().tasks.erase(it);
}

// Includes forgotten probes whose threads have not finished yet, since they still take up slots.
int LatencyProbes::running() const { return registry().running.load(); }

}  // namespace zuv
