// The desktop TUN against the SOCKS listener of the same session, in one run: bulk TCP from a
// source behind the node (the gateway namespace) to the client namespace, through the device and
// through the listener, and the time from a start to the first byte through each. The ratio of the
// two throughputs is reported as "tun_vs_socks".
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "native/zuvavoroz/launcher_thread.h"
#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/test_namespaces.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace {

using namespace zuv::testing;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kNodePort = 10443;
constexpr int kSourcePort = 9100;
constexpr int64_t kBytes = 48LL << 20;
constexpr int kRuns = 3;

TestNamespaces* namespaces = nullptr;
double tunSeconds = 0;
double socksSeconds = 0;

// Sends kBytes to every connection, from the gateway's service address.
class BulkSource {
 public:
  BulkSource() {
    listener_ = TestNamespaces::socketIn(namespaces->gateway(), AF_INET, SOCK_STREAM);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kSourcePort);
    ::inet_pton(AF_INET, TestNamespaces::kService, &at.sin_addr);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~BulkSource() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    static char chunk[1 << 16] = {};
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      // A reader that went away must not hold the one connection served at a time.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      for (int64_t sent = 0; sent < kBytes;) {
        ssize_t n = ::send(fd, chunk, std::min<int64_t>(sizeof chunk, kBytes - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += n;
      }
      ::close(fd);
    }
  }
  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Reads the whole stream; the bytes read. While the TUN is up the core's health checks end `ip`
// children every half second, and since the core's launcher thread blocks every signal their
// SIGCHLD is delivered instead of discarded: a read with a time limit (the SOCKS helper sets one)
// then fails with EINTR, which is no end of the stream.
int64_t drain(int fd, std::optional<Clock::time_point>* firstByte = nullptr) {
  static char buffer[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (firstByte && !*firstByte) *firstByte = Clock::now();
    total += n;
  }
  ::close(fd);
  return total;
}

int direct() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSourcePort);
  ::inet_pton(AF_INET, TestNamespaces::kService, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

json document(int socksPort, int httpPort) {
  return compactDocument(TestNamespaces::nodeOutbound(kNodePort), socksPort, httpPort);
}

const char* bypass() {
  static const std::string list = json::array({TestNamespaces::kGateway}).dump();
  return list.c_str();
}

void tun_transfer(benchmark::State& state) {
  auto start = core().sym<int32_t (*)(const char*)>("dravi_tun_native_start");
  auto stop = core().sym<void (*)()>("dravi_tun_native_stop");
  int socksPort = freeLoopbackPort();
  if (core().begin(document(socksPort, freeLoopbackPort()).dump().c_str()) != 0 || start(bypass()) != 0) {
    return state.SkipWithError(("start failed: " + core().lastError()).c_str());
  }
  for (auto _ : state) {
    // One transfer each way through the same session, back to back.
    FetchOptions options;
    options.host = TestNamespaces::kService;
    auto began = Clock::now();
    int tunnel = openSocks5Tunnel(socksPort, kSourcePort, options);
    if (tunnel < 0) return state.SkipWithError("the SOCKS listener refused the tunnel");
    int64_t socks = drain(tunnel);
    socksSeconds += std::chrono::duration<double>(Clock::now() - began).count();
    began = Clock::now();
    int64_t tun = drain(direct());
    tunSeconds += std::chrono::duration<double>(Clock::now() - began).count();
    if (tun != kBytes || socks != kBytes) {
      state.SkipWithError(("a transfer broke (" + std::to_string(tun) + " through the device, " + std::to_string(socks) +
                           " through the listener)").c_str());
    }
  }
  state.counters["tun_MiB_s"] = (kBytes * double(kRuns) / (1 << 20)) / tunSeconds;
  state.counters["socks_MiB_s"] = (kBytes * double(kRuns) / (1 << 20)) / socksSeconds;
  state.counters["tun_vs_socks"] = socksSeconds / tunSeconds;
  stop();
  core().end();
}

// From the call that starts the path to the first byte through it.
void tun_first_byte(benchmark::State& state, bool throughDevice) {
  auto start = core().sym<int32_t (*)(const char*)>("dravi_tun_native_start");
  auto stop = core().sym<void (*)()>("dravi_tun_native_stop");
  for (auto _ : state) {
    int socksPort = freeLoopbackPort();
    std::string config = document(socksPort, freeLoopbackPort()).dump();
    if (throughDevice && core().begin(config.c_str()) != 0) return state.SkipWithError("begin failed");
    std::optional<Clock::time_point> first;
    auto began = Clock::now();
    if (throughDevice) {
      if (start(bypass()) != 0) return state.SkipWithError(("tun start failed: " + core().lastError()).c_str());
      drain(direct(), &first);
    } else {
      if (core().begin(config.c_str()) != 0) return state.SkipWithError("begin failed");
      FetchOptions options;
      options.host = TestNamespaces::kService;
      drain(openSocks5Tunnel(socksPort, kSourcePort, options), &first);
    }
    if (!first) return state.SkipWithError("no byte arrived");
    state.SetIterationTime(std::chrono::duration<double>(*first - began).count());
    stop();
    core().end();
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespaces = new TestNamespaces();
  if (!namespaces->skipReason().empty()) {
    std::fprintf(stderr, "bench_tun: %s\n", namespaces->skipReason().c_str());
    return 0;
  }
  zuv::runOnLauncherThread([] { namespaces->enterClient(); });
  namespaces->enterClient();
  auto node = namespaces->startNode(kNodePort);
  BulkSource source;
  auto data = std::filesystem::temp_directory_path() / ("kq-bench-tun-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  if (!node->ready() || !source.ok() || core().setup(data.c_str()) != 0) {
    std::fprintf(stderr, "bench_tun: the node, the source or the core did not start\n");
    return 1;
  }
  benchmark::RegisterBenchmark("tun_transfer", tun_transfer)->Iterations(kRuns)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tun_first_byte/device", tun_first_byte, true)
      ->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tun_first_byte/socks_listener", tun_first_byte, false)
      ->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(data);
  delete namespaces;
  return 0;
}
