/*
 * Runs the proxy engine as a child process, one session at a time. A start translates the compact
 * configuration, checks the ports, feeds the result to the child's standard input and waits until
 * its listeners accept; later swaps and reloads reach the live engine through change().
 * lifecycleMutex_ puts starts, stops and changes in sequence, while infoMutex_ guards the log
 * tail, secrets and session facts shared by the child's callbacks and the status readers. Where
 * both are needed, lifecycleMutex_ is taken first. Helpers such as counters() lock infoMutex_
 * themselves, so their callers take it afterwards.
 */
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/flow_ring.h"
#include "native/zuvavoroz/lane_rule_sets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The timeout message in waitUntilListening spells out "10 s", so the two must change together.
constexpr auto kStartLimit = 10s;
// The time between the polite stop and the kill in stopChild.
constexpr auto kStopGrace = 3s;
// Bounds the log tail, and with it what logTail() returns and what a crash note holds.
constexpr size_t kTailLines = 200;

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Never handed to the engine: the local daemon's signing secret belongs to the host process, and
// the engine's own location variables would add configuration or data the core did not choose.
const std::vector<std::string> kWithheldVariables = {
    "TESSORAN_HUBRIN_HMAC_SECRET", "XRAY_LOCATION_ASSET", "XRAY_LOCATION_CONFIG", "XRAY_LOCATION_CONFDIR",
    "XRAY_LOCATION_CERT",          "xray.location.asset", "xray.location.config", "xray.location.confdir",
    "xray.location.cert",          "XRAY_BUF_SPLICE",     "xray.buf.splice"};
constexpr const char* kEngineName = "xray";

// Asks the dynamic linker which file holds this very function, which gives the core library's own
// place wherever the host loaded it from. Symbolic links are resolved first, so the engine and geo
// files are looked for beside the real file. Empty when either step fails.
std::string libraryDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryDir), &info) && info.dli_fname) {
    std::error_code ec;
    fs::path path = fs::canonical(info.dli_fname, ec);
    if (!ec) return path.parent_path().string();
  }
  return {};
}

// Accepts numeric addresses only, IPv4 before IPv6, and does no name lookup. On success the length
// is that of the family found, as connect and bind expect; on failure length keeps the caller's
// value.
bool parseAddress(const std::string& text, sockaddr_storage& out, socklen_t& length, int port) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Where to knock to see that a listener accepts: the wildcard is reached over loopback.
std::string probeAddress(const std::string& listen) {
  if (listen == "0.0.0.0") return "127.0.0.1";
  if (listen == "::") return "::1";
  return listen;
}

bool accepts(const ListenEndpoint& endpoint) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!parseAddress(probeAddress(endpoint.address), address, length, endpoint.port)) return false;
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A finished TCP handshake is the whole test; no byte is sent and the connection is closed at
  // once.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

// The listener's port must be free before the engine starts, or a foreign listener could pass
// for ours.
std::string bindCheck(const ListenEndpoint& endpoint) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!parseAddress(endpoint.address, address, length, endpoint.port)) {
    return "listen address \"" + endpoint.address + "\" is not an IP address";
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // Lets the trial bind pass over connections of an earlier session that still linger in
  // TIME_WAIT; a socket that is listening on the port still makes it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string error;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error = "listener " + endpoint.address + ":" + std::to_string(endpoint.port) + " cannot bind: " + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

std::vector<std::string> lanAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr, so that test must
    // come before the family is read.
    if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;  // needs a scope id the engine cannot take
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Joins the last lines into one. With 200 lines in the tail and lines = 3, start is 197 and the
// result is "a | b | c"; a tail shorter than that is joined whole.
std::string joinTail(const std::deque<std::string>& tail, size_t lines) {
  std::string out;
  size_t start = tail.size() > lines ? tail.size() - lines : 0;
  for (size_t i = start; i < tail.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += tail[i];
  }
  return out;
}

json namesOf(const std::set<std::string>& names) {
  json out = json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

}  // namespace

// "stdin:" makes the engine read its configuration from standard input, where beginLocked writes
// it, so this code puts the credentials in it neither on the command line nor in a file.
const std::vector<std::string>& engineRunArguments() {
  static const std::vector<std::string> args = {"run", "-config", "stdin:", "-format", "json"};
  return args;
}

Environment engineEnvironment(const std::string& assets) {
  Environment environment = environmentWithout(kWithheldVariables);
  // The host's own value was withheld above, so the engine sees this one entry and reads the same
  // geo files that beginLocked took its category names from.
  environment.emplace_back("XRAY_LOCATION_ASSET", assets);
  // Spliced connections count their bytes only once they close; the counters must move while a
  // transfer runs.
  environment.emplace_back("XRAY_BUF_SPLICE", "disable");
  return environment;
}

std::string redacted(std::string line, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // Shorter ones would garble every line and protect nothing.
    if (secret.size() < 4) continue;
    // The search goes on 10 characters later, the length of "[redacted]", so the inserted text is
    // not searched again. With secret "abcd", the line "x abcd abcd" is first hit at 2, then
    // searched from 12, and ends as "x [redacted] [redacted]".
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 10)) {
      line.replace(at, secret.size(), "[redacted]");
    }
  }
  return line;
}

// Picks the telling part of the engine's last output. A Go panic prints its message first and a
// long stack after it, so the last lines alone would miss the cause. From "panic: boom",
// "goroutine 1 [running]:", "main.run()" it makes "panic: boom | in main.run()". Without a panic
// line the last lines are joined instead.
std::string exitReason(const std::deque<std::string>& tail, size_t lines) {
  auto startsWith = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
  auto panic = std::find_if(tail.begin(), tail.end(), [&](const std::string& line) { return startsWith(line, "panic: "); });
  if (panic == tail.end()) return joinTail(tail, lines);
  std::string out = *panic;
  auto trace = std::find_if(panic, tail.end(), [&](const std::string& line) { return startsWith(line, "goroutine "); });
  // The line after the "goroutine" header names the innermost function; the tail may end before
  // it, hence the second test.
  if (trace != tail.end() && std::next(trace) != tail.end()) out += " | in " + *std::next(trace);
  return out;
}

Engine& Engine::instance() {
  static Engine* engine = new Engine();  // lives as long as the process; never torn down at exit
  return *engine;
}

// Looks for the engine beside the core library. An empty result means that it is absent or not
// executable, which beginLocked reports as an error and capabilities() as "found": false.
std::string Engine::enginePath() {
  std::string dir = libraryDir();
  if (dir.empty()) return {};
  std::string candidate = dir + "/" + kEngineName;
  return ::access(candidate.c_str(), X_OK) == 0 ? candidate : std::string();
}

std::string Engine::libraryDirectory() { return libraryDir(); }

std::string Engine::dataDir() const {
  std::lock_guard lock(infoMutex_);
  return dataDir_;
}

// The data directory wins once it holds geosite.dat, and that one file decides the folder for
// geoip.dat as well. The lock covers just the copy of the path, not the file system access after
// it.
std::string Engine::assetDir() const {
  std::string dataDir;
  {
    std::lock_guard lock(infoMutex_);
    dataDir = dataDir_;
  }
  if (!dataDir.empty() && fs::exists(fs::path(dataDir) / "geosite.dat")) return dataDir;
  return libraryDir();
}

int Engine::setup(const std::string& dataDir, std::string& error) {
  std::error_code ec;
  if (dataDir.empty() || !fs::is_directory(dataDir, ec)) {
    error = "data directory \"" + dataDir + "\" does not exist";
    return -1;
  }
  std::lock_guard lock(infoMutex_);
  dataDir_ = dataDir;
  return 0;
}

// Takes one output line of the child. Secrets are blanked first, so the flow ring, the tail, the
// log file and later crash notes all get the redacted text.
void Engine::onOutput(std::string_view output) {
  std::lock_guard lock(infoMutex_);
  std::string line = redacted(std::string(output), secrets_);
  // The flow ring gets the line before the level filter below, so flows are tracked even when the
  // chosen log level hides the lines that tell of them. infoMutex_ is held during the call, which
  // keeps the view into session_.outboundTags valid.
  FlowRing::instance().onEngineLine(line, unixMillis(), kApiTag,
                                    session_.outboundTags.empty() ? std::string_view() : session_.outboundTags.front());
  // Lines that do not parse as log lines, such as those of a panic, pass the filter and stay
  // available to exitReason.
  if (auto parts = splitEngineLogLine(line); parts && logLevelRank(parts->severity) < shownLogRank_) return;
  tail_.push_back(line);
  if (tail_.size() > kTailLines) tail_.pop_front();
  if (fileLog_ && !dataDir_.empty()) {
    fs::path dir = fs::path(dataDir_) / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Opened anew for each line in append mode. A failure is ignored, since a missing log must not
    // disturb the session.
    int fd = ::open((dir / "zuvavoroz.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string text = line + '\n';
      [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
}

void Engine::onExit(int status) {
  // An engine that exited by itself leaves the core stopped: the next session may start at once,
  // and the reason stays readable as the status's "last_exit".
  int32_t expected = static_cast<int32_t>(Lifecycle::running);
  // The exchange succeeds only from "running". A stop sets "stopping" before it ends the child,
  // and an exit during a start is reported by waitUntilListening, so neither leaves a "last_exit"
  // or a crash note.
  if (lifecycle_.compare_exchange_strong(expected, static_cast<int32_t>(Lifecycle::idle))) {
    {
      std::lock_guard lock(infoMutex_);
      lastExit_ = "engine exited unexpectedly (status " + std::to_string(status) + "): " + exitReason(tail_, 3);
    }
    FlowRing::instance().endSession(unixMillis());
    writeCrashNote(status);
  }
}

void Engine::writeCrashNote(int status) {
  std::lock_guard lock(infoMutex_);
  if (crashDir_.empty()) return;
  fs::path file = fs::path(crashDir_) / ("engine-exit-" + std::to_string(std::time(nullptr)) + ".txt");
  // O_EXCL keeps an existing note: the name holds the time in seconds, so a second exit within the
  // same second writes none.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = "status " + std::to_string(status) + "\n";
  for (const std::string& line : tail_) text += line + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Polls until the API socket and all listeners have accepted once. The child's exit is checked
// first in each round, so an engine that dies early is reported with its own last words and not as
// a timeout.
bool Engine::waitUntilListening(const std::vector<ListenEndpoint>& listeners, const ApiSocket& api, std::string& error) {
  std::vector<bool> ready(listeners.size(), false);
  bool apiReady = false;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (auto status = child_->exitStatus()) {
      std::this_thread::sleep_for(20ms);  // let the reader pass on the engine's last words
      std::lock_guard lock(infoMutex_);
      error = "engine exited during start (status " + std::to_string(*status) + "): " + exitReason(tail_, 3);
      return false;
    }
    apiReady = apiReady || api.accepts();
    bool all = apiReady;
    for (size_t i = 0; i < listeners.size(); ++i) {
      // An endpoint that has accepted once is not tried again; the remaining rounds knock just on
      // those still closed.
      if (!ready[i]) ready[i] = accepts(listeners[i]);
      all = all && ready[i];
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      error = "engine did not open its listeners within 10 s";
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Asks the child to end, waits up to 3 s, then kills it and waits up to 2 s more. The caller must
// not hold infoMutex_, because onOutput needs it for the lines the engine still prints while it
// winds down.
void Engine::stopChild() {
  if (!child_) return;
  child_->terminate();
  if (!child_->waitForExit(kStopGrace)) {
    child_->kill();
    child_->waitForExit(2s);
  }
  child_.reset();
}

// A fresh start drops any capture left from before; setCapture is the way to run a session with
// one.
int Engine::begin(const std::string& compactJson, std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  setCaptureInfo(std::nullopt);
  return beginLocked(compactJson, error);
}

// Switches the capture by a full restart, so it interrupts the traffic of the session and opens a
// new one in the engine.
int Engine::setCapture(std::optional<TunCapture> capture, std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!live_ || !running()) {
    error = "the engine is not running";
    return -1;
  }
  // The engine's "tun" inbound cannot be taken out of a running engine (its device would stay),
  // so the session starts again from the configuration it began with, with the capture or without.
  std::string compact = compact_;
  endLocked();
  bool capturing = capture.has_value();
  setCaptureInfo(std::move(capture));
  if (beginLocked(compact, error) == 0) return 0;
  std::string ignored;
  // When the start with a capture fails, the session is tried once more without one. The caller
  // still gets -1 and the first error; the outcome of the second attempt goes to "ignored", so
  // whether the engine runs again must be read from the status.
  if (capturing) {
    setCaptureInfo(std::nullopt);
    beginLocked(compact, ignored);
  }
  return -1;
}

// Callers hold lifecycleMutex_ as well. As capture_ changes under both locks, code that holds
// lifecycleMutex_ may read it without infoMutex_, as beginLocked and the swaps do; other readers
// go through capture().
void Engine::setCaptureInfo(std::optional<TunCapture> capture) {
  std::lock_guard lock(infoMutex_);
  capture_ = std::move(capture);
}

bool Engine::ipv6ThroughNode() const {
  std::lock_guard lock(infoMutex_);
  return session_.ipv6ThroughNode;
}

std::optional<TunCapture> Engine::capture() const {
  std::lock_guard lock(infoMutex_);
  return capture_;
}

// Starts a session; the caller holds lifecycleMutex_ and has set capture_. All that can be refused
// without a process (JSON, program, API socket, translation, ports) is checked before the launch.
// The members that later changes build on are filled in once the listeners accept.
int Engine::beginLocked(const std::string& compactJson, std::string& error) {
  // A child that has exited by itself is still held here; it does not block a new start and is
  // released below.
  if (child_ && !child_->exitStatus()) {
    error = "engine already running; stop it first";
    return -1;
  }
  child_.reset();
  apiSocket_.reset();
  json compact = json::parse(compactJson, nullptr, false);
  if (compact.is_discarded()) {
    error = "configuration: not valid JSON";
    return -1;
  }
  std::string program = enginePath();
  if (program.empty()) {
    error = std::string("engine program ") + kEngineName + " not found beside the core library";
    return -1;
  }
  std::unique_ptr<ApiSocket> apiSocket;
  try {
    apiSocket = std::make_unique<ApiSocket>();
  } catch (const std::exception& e) {
    error = e.what();
    return -1;
  }
  TranslateContext context;
  context.apiListen = apiSocket->listenAddress();
  context.lanAddresses = lanAddresses();
  std::string assets = assetDir();
  // The translator gets the names that the geo files really hold, so that it can tell which geo
  // tags of the configuration have no match.
  context.geositeCategories = readGeoSite(assets + "/geosite.dat").names;
  context.geoipCountries = readGeoIp(assets + "/geoip.dat").names;
  context.udpFailLoud = udpFailLoud_.load();
  // Each attempt takes a new number, a failed one too, so a lane reload queued for one session
  // cannot match a later one.
  const std::uint64_t laneSession = ++laneSessions_;
  try {
    context.laneSets = LaneRuleSets::instance().startSession(laneSession, compact.value("rule_sets", json()));
  } catch (const LaneSetFormatError& e) {
    error = std::string("configuration: ") + e.what();
    return -1;
  }
  // A start that fails leaves no lane session a reload could be queued for.
  struct LaneSessionGuard {
    // Set to true near the end, after the last return that reports a failure, so each earlier
    // return ends the lane session through the destructor.
    bool started = false;
    ~LaneSessionGuard() {
      if (!started) LaneRuleSets::instance().endSession();
    }
  } laneGuard;
  TranslatedConfig config;
  try {
    config = translateConfig(compact, context);
  } catch (const ConfigError& e) {
    error = e.what();
    return -1;
  }
  // Added to the translated engine configuration, not to the compact one, so compact_ stays free
  // of the capture and can serve a restart without it.
  if (capture_) addTunCapture(config.engine, *capture_);
  for (const ListenEndpoint& endpoint : config.listeners) {
    if (std::string problem = bindCheck(endpoint); !problem.empty()) {
      error = problem;
      return -1;
    }
  }
  {
    // This must come before the launch: the first line the engine prints already has to be
    // redacted with the new secrets and filtered by the new level, and an exit reason must not
    // quote the session before.
    std::lock_guard lock(infoMutex_);
    tail_.clear();
    lastExit_.clear();
    lastCounters_ = {};
    secrets_ = config.secrets;
    shownLogRank_ = logLevelRank(config.logLevel);
  }
  FlowRing::instance().beginSession(config.connectionSessionId);
  // Set before the child exists, because onExit may be called as soon as it does and judges the
  // exit by this state.
  lifecycle_ = static_cast<int32_t>(Lifecycle::starting);
  ChildLaunch launch;
  launch.program = program;
  launch.args = engineRunArguments();
  launch.environment = engineEnvironment(assets);
  launch.onOutput = [this](std::string_view line) { onOutput(line); };
  launch.onExit = [this](int status) { onExit(status); };
  try {
    child_ = ChildProcess::start(std::move(launch));
  } catch (const std::exception& e) {
    lifecycle_ = static_cast<int32_t>(Lifecycle::idle);
    error = e.what();
    return -1;
  }
  // Closing the input marks the end of the configuration for the engine, which reads standard
  // input to its end.
  child_->writeInputAndClose(config.engine.dump());
  if (!waitUntilListening(config.listeners, *apiSocket, error)) {
    stopChild();
    lifecycle_ = static_cast<int32_t>(Lifecycle::idle);
    return -1;
  }
  {
    std::lock_guard lock(infoMutex_);
    session_.listeners = config.listeners;
    session_.outboundTags = config.outboundTags;
    session_.unresolvedGeoTags = config.unresolvedGeoTags;
    session_.connectionSessionId = config.connectionSessionId;
    session_.outboundFamily = config.outboundFamily;
    session_.ipv6ThroughNode = nodeCarriesIpv6(compact);
    session_.pid = child_->pid();
    // Cleared so that the call to noteGenerations below gives each tagged outbound a new number,
    // even where its configuration equals that of the session before.
    session_.generations.clear();
  }
  noteGenerations(config.engine["outbounds"]);
  auto api = std::make_shared<const EngineApi>(apiSocket->path());
  // Gets the configuration the engine was started with as its first picture of what is running;
  // later changes are worked out from there.
  live_ = std::make_unique<LiveChanges>(api, EngineConverter(program, engineEnvironment(assets)), config.engine);
  // Kept for the whole session, so that a routing reload or a lane set is translated with the same
  // geo names, LAN addresses and lane sets as the start. Its "running" part then follows each swap
  // through noteUdpCarriage.
  context_ = context;
  context_.running = config.udpCarriage;
  sessionUdpFailLoud_ = context.udpFailLoud;
  {
    std::lock_guard lock(infoMutex_);
    api_ = api;
  }
  int32_t expected = static_cast<int32_t>(Lifecycle::starting);
  lifecycle_.compare_exchange_strong(expected, static_cast<int32_t>(Lifecycle::running));
  if (!running()) {
    error = "engine exited right after start";
    live_.reset();
    stopChild();
    lifecycle_ = static_cast<int32_t>(Lifecycle::idle);
    return -1;
  }
  // The socket object is handed over once the start has succeeded; on an earlier return the local
  // one is destroyed with the failed attempt.
  apiSocket_ = std::move(apiSocket);
  compact_ = compactJson;
  // The compact routing section is kept so that installLaneSet can translate it again with a new
  // lane set.
  routing_ = compact.value("R", json::object());
  laneSession_ = laneSession;
  laneGuard.started = true;
  tunDns_ = tunAnswersDns(config.engine);
  return 0;
}

// Succeeds also when nothing runs, and forgets the capture so that it does not carry over.
int Engine::end(std::string&) {
  std::lock_guard lifecycle(lifecycleMutex_);
  endLocked();
  setCaptureInfo(std::nullopt);
  return 0;
}

void Engine::endLocked() {
  // 0 stands for no session: a lane reload that was waiting for lifecycleMutex_ finds its number
  // gone and is turned away by installLaneSet.
  laneSession_ = 0;
  LaneRuleSets::instance().endSession();
  if (!child_) return;
  if (running()) counters();  // the session's totals stay readable after the stop
  // Must precede stopChild, or onExit would take the requested stop for a crash and write a note
  // about it.
  lifecycle_ = static_cast<int32_t>(Lifecycle::stopping);
  stopChild();
  FlowRing::instance().endSession(unixMillis());
  apiSocket_.reset();
  live_.reset();
  {
    std::lock_guard lock(infoMutex_);
    api_.reset();
  }
  lifecycle_ = static_cast<int32_t>(Lifecycle::idle);
}

// Applies one change to the live engine; the caller holds lifecycleMutex_. Returns 0 when done, -1
// when the change was refused and -3 when it broke midway, which swapOutbounds reports as
// "state_unknown". After either failure the session facts stay as they were.
int Engine::change(const std::function<void(LiveChanges&, const std::vector<std::string>&)>& change, std::string& error) {
  if (!live_ || !running()) {
    error = "the engine is not running";
    return -1;
  }
  // Copied so that infoMutex_ is free while the change talks to the engine; the log callback needs
  // it in the meantime.
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(infoMutex_);
    secrets = secrets_;
  }
  try {
    change(*live_, secrets);
  } catch (const ChangeRefused& e) {
    error = e.what();
    return -1;
  } catch (const ChangeBroken& e) {
    error = e.what();
    return -3;
  }
  {
    std::lock_guard lock(infoMutex_);
    // Read back from live_ and not from the request, since a change can touch more outbounds than
    // the one it names.
    session_.outboundTags = live_->outboundTags();
    session_.outboundFamily = outboundFamilyOf(live_->outbounds());
  }
  noteGenerations(live_->outbounds());
  return 0;
}

// Gives each outbound tag a number that holds as long as its configuration does. If "proxy" has
// number 4 and its JSON text is unchanged, it keeps 4; after a swap to other settings it gets the
// next number of the counter. A tag that vanishes is dropped, so it gets a new number should it
// return.
void Engine::noteGenerations(const json& outbounds) {
  std::lock_guard lock(infoMutex_);
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> next;
  for (const json& outbound : outbounds) {
    if (!outbound.is_object() || !outbound.contains("tag") || !outbound["tag"].is_string()) continue;
    const std::string tag = outbound["tag"].get<std::string>();
    const std::size_t digest = std::hash<std::string>{}(outbound.dump());
    auto known = session_.generations.find(tag);
    next[tag] = known != session_.generations.end() && known->second.first == digest
                    ? known->second
                    : std::make_pair(digest, ++generationCounter_);
  }
  session_.generations = std::move(next);
}

// Reports the bytes of one outbound. "scope_id" is the number from noteGenerations, so a caller
// can see that two readings belong to different configurations of the same tag. Gives nothing for
// a malformed request, a stopped engine or an unknown tag.
std::optional<json> Engine::egressTraffic(const std::string& requestJson) {
  json request = json::parse(requestJson, nullptr, false);
  if (!request.is_object() || !request.contains("outbound_tag") || !request["outbound_tag"].is_string()) return std::nullopt;
  const std::string tag = installedTag(request["outbound_tag"].get<std::string>());
  if (!running()) return std::nullopt;
  // Fetched before the lock is taken, as counters() locks infoMutex_ itself.
  const Counters traffic = counters();
  std::lock_guard lock(infoMutex_);
  auto generation = session_.generations.find(tag);
  if (generation == session_.generations.end()) return std::nullopt;
  auto counted = traffic.perOutbound.find(tag);
  // An installed outbound with no counter yet is reported with zero bytes and not as unknown.
  const auto [up, down] = counted == traffic.perOutbound.end() ? std::pair<int64_t, int64_t>{0, 0} : counted->second;
  return json{{"schema_version", 1},
              {"outbound_tag", tag},
              {"scope_id", std::to_string(generation->second.second)},
              {"connection_session_id", session_.connectionSessionId},
              {"upload_bytes", up},
              {"download_bytes", down}};
}

namespace {

// The engine outbound for a compact one, with its secrets added to those kept out of logs.
json engineOutboundOf(const json& compact, std::vector<std::string>& secrets, const std::optional<TunCapture>& capture) {
  json outbound = translateOutbound(compact);
  // With a capture set, an outbound that arrives by a swap gets the capture's mark too.
  if (capture) markOutbound(outbound, capture->mark);
  for (std::string& secret : secretsOf(outbound)) secrets.push_back(std::move(secret));
  return outbound;
}

}  // namespace

// Replaces one outbound in the running engine. The session id travels inside the outbound's JSON
// here, so it is taken out before the translation and recorded once the swap has succeeded.
int Engine::swapOutbound(const std::string& outboundJson, std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  json compact = json::parse(outboundJson, nullptr, false);
  if (!compact.is_object()) {
    error = "swap: the outbound is not a JSON object";
    return -1;
  }
  std::string sessionId = compact.value("connection_session_id", "");
  compact.erase("connection_session_id");
  if (compact.value("t", "").empty()) {
    error = "swap: the outbound has no tag";
    return -1;
  }
  json outbound;
  std::vector<std::string> secrets;
  try {
    outbound = engineOutboundOf(compact, secrets, capture_);
  } catch (const ConfigError& e) {
    error = std::string("swap: ") + e.what();
    return -1;
  }
  // Added before the change, so that what the engine logs during the swap is already redacted.
  // They stay listed even when the swap is refused.
  addSecrets(secrets);
  int rc = change([&](LiveChanges& live, const std::vector<std::string>& all) {
    // The order matters: the check throws before the engine is touched, and the note is made after
    // the replacement, so a refused swap leaves the UDP bookkeeping as it was.
    checkUdpCarriage({outbound});
    live.replaceOutbounds({outbound}, all);
    noteUdpCarriage({outbound});
  }, error);
  if (rc == 0 && !sessionId.empty()) {
    std::lock_guard lock(infoMutex_);
    session_.connectionSessionId = sessionId;
  }
  return rc;
}

// Replaces one to four outbounds in a single change and returns how many, so success is a positive
// number here. The whole request is checked and translated before the engine is touched. Errors
// read "swap_outbounds:code (reason)", so that a caller can act on the code.
int Engine::swapOutbounds(const std::string& requestJson, std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  auto refuse = [&](const std::string& code, const std::string& why) {
    error = "swap_outbounds:" + code + " " + why;
    return -1;
  };
  json request = json::parse(requestJson, nullptr, false);
  // A missing version falls back to JSON null, which differs from 1 and is refused like a wrong
  // one.
  if (!request.is_object() || request.value("schema_version", json()) != json(1)) {
    return refuse("invalid_request", "(a JSON object with \"schema_version\" 1 is expected)");
  }
  const json outbounds = request.value("outbounds", json());
  if (!outbounds.is_array() || outbounds.empty() || outbounds.size() > 4) {
    return refuse("invalid_request", "(\"outbounds\" must hold 1 to 4 outbounds)");
  }
  if (!request.value("terminate_displaced", json()).is_boolean()) {
    return refuse("invalid_request", "(\"terminate_displaced\" must be true or false)");
  }
  std::vector<json> engineOutbounds;
  std::vector<std::string> secrets;
  std::set<std::string> installed;
  for (const json& compact : outbounds) {
    std::string tag = compact.is_object() ? compact.value("t", "") : "";
    // One test catches three cases: an entry that is no object, an empty tag and a tag of blanks
    // alone.
    if (tag.find_first_not_of(" \t\r\n") == std::string::npos) return refuse("invalid_request", "(an outbound has no tag)");
    if (compact.contains("connection_session_id")) {
      return refuse("invalid_request", "(\"connection_session_id\" belongs at the top level)");
    }
    // Compared by the name used in the engine, since two different compact tags can end up as the
    // same one there. insert reports false for the second, and the request is refused before one
    // could overwrite the other.
    if (!installed.insert(installedTag(tag)).second) {
      return refuse("invalid_request", "(two outbounds install as \"" + installedTag(tag) + "\")");
    }
    try {
      engineOutbounds.push_back(engineOutboundOf(compact, secrets, capture_));
    } catch (const ConfigError& e) {
      return refuse("unsupported_outbound", std::string("(") + e.what() + ")");
    }
  }
  addSecrets(secrets);
  // The engine keeps the flows of a displaced outbound running to their end; it has no way to
  // end them early, so none is counted as ended.
  int rc = change([&](LiveChanges& live, const std::vector<std::string>& all) {
    checkUdpCarriage(engineOutbounds);
    live.replaceOutbounds(engineOutbounds, all);
    noteUdpCarriage(engineOutbounds);
  }, error);
  // change() returns -1 both for a stopped engine and for a refusal; the state tells the two codes
  // apart.
  if (rc == -1) error = "swap_outbounds:" + std::string(running() ? "engine_refused" : "not_running") + " (" + error + ")";
  if (rc == -3) error = "swap_outbounds:state_unknown (" + error + ")";
  if (rc != 0) return rc;
  if (std::string sessionId = request.value("connection_session_id", ""); !sessionId.empty()) {
    std::lock_guard lock(infoMutex_);
    session_.connectionSessionId = sessionId;
  }
  return static_cast<int>(engineOutbounds.size());
}

// Makes an installed outbound the active one, which the engine knows as "proxy". A null tag is
// refused before a std::string is built from it.
int Engine::setActiveOutbound(const char* tag, std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!tag) {
    error = "set active outbound: no tag given";
    return -1;
  }
  int rc = change([&](LiveChanges& live, const std::vector<std::string>& all) {
    const std::set<std::string>& udpLess = context_.running.udpLess;
    // With strict UDP the active outbound must not change its ability to carry UDP in mid-session.
    // If the tag is listed as carrying none (1) and "proxy" is not (0), the counts differ and the
    // change is refused.
    if (sessionUdpFailLoud_ && udpLess.count(tag) != udpLess.count("proxy")) {
      throw ChangeRefused("strict UDP: outbound \"" + std::string(tag) + "\" carries UDP unlike the active one; a restart applies it");
    }
    live.makeActive(tag, all);
    // "proxy" now stands for the chosen outbound, so it takes over that outbound's UDP trait;
    // later checks compare against it.
    if (udpLess.count(tag)) {
      context_.running.udpLess.insert("proxy");
    } else {
      context_.running.udpLess.erase("proxy");
    }
  }, error);
  if (rc != 0 && !running()) error = "outbound \"" + std::string(tag) + "\" not found: " + error;
  return rc;
}

// Replaces the routing rules and leaves the outbounds alone. The section is translated with the
// context of the running session, and routing_ is updated after the engine has accepted it, so a
// later lane reload builds on rules that are in force.
int Engine::reloadRouting(const std::string& routingJson, std::string& error) {
  std::lock_guard lifecycle(lifecycleMutex_);
  json document = json::parse(routingJson, nullptr, false);
  if (!document.is_object() || !document.contains("R")) {
    error = "routing reload: a JSON object with the routing section under \"R\" is expected";
    return -1;
  }
  TranslatedRouting routing;
  try {
    routing = translateRouting(document["R"], context_);
  } catch (const ConfigError& e) {
    error = e.what();
    return -1;
  }
  // The translated section is built from the compact routing alone, so the rule that goes with a
  // capture has to be added again at each replacement.
  addTunDnsRule(routing.routing, capture_ && tunDns_);
  int rc = change([&](LiveChanges& live, const std::vector<std::string>& all) { live.replaceRouting(routing.routing, all); }, error);
  if (rc == 0) {
    routing_ = document["R"];
    std::lock_guard lock(infoMutex_);
    session_.unresolvedGeoTags = routing.unresolvedGeoTags;
  }
  return rc;
}

// Puts a reloaded lane set into the running routing; an empty result means success, other text is
// the reason for a failure. The caller passes the session number it was given at the start, so a
// slow reload cannot reach a newer session.
std::string Engine::installLaneSet(std::uint64_t session, const std::string& name, const LaneSetEntries& entries) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (session == 0 || session != laneSession_) return "the session of this reload has ended";
  // The new set is tried on a copy. context_ takes it over after the engine has accepted the
  // routing, so a failed reload leaves the old set in use for the next translation.
  TranslateContext context = context_;
  context.laneSets[name] = entries;
  TranslatedRouting routing;
  try {
    routing = translateRouting(routing_, context);
  } catch (const ConfigError& e) {
    return e.what();
  }
  addTunDnsRule(routing.routing, capture_ && tunDns_);
  std::string error;
  if (change([&](LiveChanges& live, const std::vector<std::string>& all) { live.replaceRouting(routing.routing, all); }, error) != 0) {
    return error;
  }
  context_.laneSets[name] = entries;
  return {};
}

// With strict UDP, refuses a swap that would change whether an installed tag carries UDP. If the
// running one does (count 0, so true) and the new one does not (false), the sides differ and it
// throws. A tag that is not installed passes, as it replaces nothing. Call it inside change(),
// which turns the exception into -1.
void Engine::checkUdpCarriage(const std::vector<json>& outbounds) const {
  if (!sessionUdpFailLoud_) return;
  for (const json& outbound : outbounds) {
    std::string tag = textOf(outbound, "tag");
    bool installed = false;
    {
      std::lock_guard lock(infoMutex_);
      installed = std::find(session_.outboundTags.begin(), session_.outboundTags.end(), tag) != session_.outboundTags.end();
    }
    if (installed && (context_.running.udpLess.count(tag) == 0) != carriesUdp(outbound)) {
      throw ChangeRefused("strict UDP: outbound \"" + tag + "\" would carry UDP unlike the one it replaces; a restart applies it");
    }
  }
}

void Engine::noteUdpCarriage(const std::vector<json>& outbounds) {
  for (const json& outbound : outbounds) {
    if (carriesUdp(outbound)) {
      context_.running.udpLess.erase(textOf(outbound, "tag"));
    } else {
      context_.running.udpLess.insert(textOf(outbound, "tag"));
    }
  }
}

// Adds without removing: flows of a displaced outbound may run on, and lines about it still need
// its secrets blanked. The list starts afresh with the next session.
void Engine::addSecrets(const std::vector<std::string>& secrets) {
  std::lock_guard lock(infoMutex_);
  for (const std::string& secret : secrets) {
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(secret);
  }
}

bool Engine::running() const { return lifecycle_.load() == static_cast<int32_t>(Lifecycle::running); }

Lifecycle Engine::lifecycle() const { return static_cast<Lifecycle>(lifecycle_.load()); }

// Returns the traffic totals, fresh ones if the running engine answers within 200 ms and the last
// known ones otherwise. That is why totals stay readable after a stop.
Counters Engine::counters() {
  std::shared_ptr<const EngineApi> client;
  {
    std::lock_guard lock(infoMutex_);
    // The shared pointer keeps the client alive through the query even if a stop resets api_
    // meanwhile, and the lock is not held while waiting for the answer.
    client = api_;
  }
  if (client && running()) {
    if (auto stats = client->query(200ms)) {
      Counters fresh;
      for (const auto& [name, value] : *stats) {
        // "outbound>>>TAG>>>traffic>>>uplink"
        const std::string prefix = "outbound>>>";
        // For "outbound>>>proxy>>>traffic>>>uplink" the prefix is 11 characters long and the next
        // ">>>" is at 16, so the tag is the 5 characters "proxy". Names that do not fit are
        // skipped, and so is the API's own traffic, which would inflate the totals.
        if (name.rfind(prefix, 0) != 0) continue;
        size_t tagEnd = name.find(">>>", prefix.size());
        if (tagEnd == std::string::npos) continue;
        std::string tag = name.substr(prefix.size(), tagEnd - prefix.size());
        if (tag == kApiTag) continue;
        bool up = name.size() >= 6 && name.compare(name.size() - 6, 6, "uplink") == 0;
        (up ? fresh.perOutbound[tag].first : fresh.perOutbound[tag].second) = value;
        (up ? fresh.uplink : fresh.downlink) += value;
      }
      std::lock_guard lock(infoMutex_);
      lastCounters_ = fresh;
    }
  }
  std::lock_guard lock(infoMutex_);
  return lastCounters_;
}

std::string Engine::logTail() const {
  std::lock_guard lock(infoMutex_);
  std::string out;
  for (const std::string& line : tail_) out += line + "\n";
  return out;
}

// The wish is stored in either case and read by the next start. -1 tells that the running session
// has another policy, not that the setting was lost.
int Engine::setUdpFailLoud(bool enabled, std::string& error) {
  udpFailLoud_ = enabled;
  if (running() && sessionUdpFailLoud_.load() != enabled) {
    error = std::string("UDP fail-loud ") + (enabled ? "on" : "off") +
            " holds from the next start: the running session keeps its UDP policy until the next start";
    return -1;
  }
  return 0;
}

int Engine::setFileLog(bool enabled, std::string&) {
  std::lock_guard lock(infoMutex_);
  fileLog_ = enabled;
  return 0;
}

int Engine::setCrashDir(const std::string& dir, std::string& error) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) {
    error = "crash directory \"" + dir + "\" does not exist";
    return -1;
  }
  std::lock_guard lock(infoMutex_);
  crashDir_ = dir;
  return 0;
}

std::string Engine::crashDir() const {
  std::lock_guard lock(infoMutex_);
  return crashDir_;
}

// Describes what this core can do, for the client to choose its requests by. The geo files are
// read anew at each call, so a replaced file shows up without a restart; their error and hash
// fields appear only where there is something to report.
json Engine::capabilities() const {
  std::string assets = assetDir();
  GeoFile site = readGeoSite(assets + "/geosite.dat");
  GeoFile ip = readGeoIp(assets + "/geoip.dat");
  json siteJson = {{"loaded", site.loaded},
                   {"available_categories", namesOf(site.names)},
                   {"category_count", static_cast<int64_t>(site.names.size())},
                   {"regex_v1", site.loaded},
                   {"size_bytes", site.sizeBytes},
                   {"deferred", false}};
  if (site.loaded) siteJson["sha256"] = site.sha256;
  if (!site.error.empty()) siteJson["error"] = site.error;
  json ipJson = {{"loaded", ip.loaded},
                 {"available_countries", namesOf(ip.names)},
                 {"country_count", static_cast<int64_t>(ip.names.size())},
                 {"size_bytes", ip.sizeBytes},
                 {"deferred", false},
                 {"format", "v2ray-geoip-dat"}};
  if (ip.loaded) ipJson["sha256"] = ip.sha256;
  if (!ip.error.empty()) ipJson["error"] = ip.error;
  // The engine's API is part of every session it runs, so what it can change live depends only on
  // the engine being there.
  const std::string engine = enginePath();
  bool live = !engine.empty();
  json out = {
      {"schema_version", 1},
      {"core", "zuvavoroz-standin"},
      {"engine", {{"name", kEngineName}, {"found", live}}},
      {"mixed_inbound_supported", true},
      {"protocols",
       {{"supported", {"vmess", "vless", "trojan", "shadowsocks", "shadowsocks2022", "socks", "http", "hysteria2", "wireguard"}},
        {"unsupported", {"tuic", "anytls", "tovaque", "brisel"}}}},
      {"transports", {{"supported", {"tcp", "ws", "grpc", "xhttp", "splithttp"}}, {"unsupported", {"h2"}}}},
      {"security", {{"tls", true}, {"reality", true}, {"tls_fingerprint", true}, {"vless_flow", true}}},
      {"features",
       {{"runtime_outbound_swap", live},
        {"routing_only_reload", live},
        {"tun", true},
        {"rule_sets", true},
        {"session_termination", false},
        {"udp_fail_loud", true},
        {"lan_noauth_loopback", true},
        {"api_reality_request", false}}},
      {"routing",
       {{"schema_version", 1},
        {"ip_if_non_match_supported", true},
        {"regex_supported", true},
        {"tun_rule_routing_supported", false},
        {"hot_reload_supported", live},
        {"hot_reload_file_supported", live}}},
      {"geo", {{"site", siteJson}, {"ip", ipJson}}},
      {"provider_v3", {{"selector", true}, {"mutation_selector", true}, {"response_validator", true}}},
  };
  // Two hops through the engine's dialer proxy (see the translator): TCP, and UDP only for exits
  // whose UDP rides inside their own connection, which the client is told by protocol.
  json udpExits = json::array();
  for (const std::string& protocol : chainUdpExitProtocols()) udpExits.push_back(protocol);
  out["outbound_chain"] = {{"schema_version", "1.0"}, {"supported", live},  {"config_field", "proxySettings.tag"},
                           {"max_hops", 2},           {"tcp", true},        {"udp", false},
                           {"fail_closed", true},     {"udp_exit_protocols", udpExits}};
  if (live) {
    // By its canonical path, as /proc/<pid>/exe names it: a process of this user's that runs it is
    // an engine of this installation.
    out["engine"]["path"] = engine;
    // Swaps keep the routing table, the flows of the displaced outbound run to their end, and the
    // session id of the request is taken over.
    out["rule_preserving_outbound_swap"] = {{"schema_version", 1},
                                            {"preserves_routing", true},
                                            {"preserves_existing_flows", true},
                                            {"connection_session_id", true}};
    // A split session runs the public lane as a second outbound beside "proxy"; the batch swap
    // moves either lane's member without a restart.
    out["lane_split"] = {{"schema_version", 1}, {"installed_proxy_tag", "proxy"}};
    // Lane sets go into the running routing through the engine's API, as a routing reload does.
    out["lane_rule_set"] = {{"schema_version", 1},
                            {"formats", {"lrb1", "lip1"}},
                            {"async_reload", true},
                            {"inline_source", true},
                            {"engine_version", 1},
                            {"status_schema_version", 1},
                            {"memory_relief", false},
                            {"ip_rule_sets",
                             {{"format", "lip1"}, {"version", 1}, {"withdraw_inline_empty", true}, {"max_ranges", kLaneMaxRanges}}}};
  }
  // The family belongs to a session, so it is left out while none runs.
  if (running()) {
    std::lock_guard lock(infoMutex_);
    if (!session_.outboundFamily.is_null()) out["outbound_family"] = session_.outboundFamily;
  }
  out["core_version"] = kCoreVersion;
  return out;
}

// Builds the status document. Listeners, outbounds and the process id are given while the engine
// runs; the traffic totals, the connection session id and "last_exit" outlive the stop, the last
// one until the next start clears it.
json Engine::runtimeStatus() {
  // Must come before the lock below, since counters() takes infoMutex_ itself.
  Counters now = counters();
  // Indexed by the numeric value of Lifecycle, so the order here must follow that of the enum.
  static const char* kNames[] = {"idle", "starting", "running", "stopping"};
  json traffic = json::object();
  for (const auto& [tag, pair] : now.perOutbound) traffic[tag] = {{"up", pair.first}, {"down", pair.second}};
  bool live = running();
  std::lock_guard lock(infoMutex_);
  json listeners = json::array();
  if (live) {
    for (const ListenEndpoint& endpoint : session_.listeners) {
      listeners.push_back({{"address", endpoint.address}, {"port", endpoint.port}});
    }
  }
  json status = {{"state", kNames[lifecycle_.load()]},
                 {"running", live},
                 {"listeners", listeners},
                 {"outbounds", live ? json(session_.outboundTags) : json::array()},
                 {"traffic", traffic},
                 {"uplink", now.uplink},
                 {"downlink", now.downlink},
                 {"unresolved_geo_tags", session_.unresolvedGeoTags}};
  if (live) status["engine_pid"] = session_.pid;
  if (!session_.connectionSessionId.empty()) status["connection_session_id"] = session_.connectionSessionId;
  if (!lastExit_.empty()) status["last_exit"] = lastExit_;
  return status;
}

}  // namespace zuv
