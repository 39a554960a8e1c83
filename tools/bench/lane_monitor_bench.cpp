// The lane monitors of a lane split session as the app runs them (the lane monitor stack: the
// stand-in core, two loopback vmess members per lane, the entry pool, the lane health monitor), one
// run in this order:
//   dead_member: the dedicated lane's member dies. "ticks": the 5 s health ticks from its third
//     failed flow to the lane's swap (target 1); "third_failure_to_next_member_ms": the real time
//     from the third failure to the first fetch through the next member, the tick's core answers
//     and the swap included (target <= 300 ms).
//   failback_keeps_transfer: a transfer runs through the next member, read at about 8 MB/s, while
//     the first member returns and the lane fails back to it in place. "transfer_kept": 1 when the
//     transfer neither broke nor stopped (bytes within a second after the swap); "transfer_stall_ms"
//     its longest pause from a second before to a second after the swap was seen.
// A run over its target ends with an error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/lanes/wiring/testing/lane_monitor_stack.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr double kSwapTargetMs = 300;

kq::test::LaneMonitorStack* stack = nullptr;

double msBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void dead_member(benchmark::State& state) {
  for (auto _ : state) {
    if (!stack->connect().targetConnected) return state.SkipWithError("the connect failed");
    stack->server.reset();
    for (const char* host : {"a.kq.test", "b.kq.test", "c.kq.test"})
      if (stack->fetch(host)) return state.SkipWithError("a fetch through the dead member arrived");
    const auto thirdFailure = Steady::now();
    const int ticks = stack->ticksUntil([] { return stack->recorded("lane_swap_ok"); });
    if (!stack->fetch("after.kq.test")) return state.SkipWithError("no fetch through the next member");
    const double ms = msBetween(thirdFailure, Steady::now());
    state.SetIterationTime(ms / 1000);
    state.counters["ticks"] = ticks;
    state.counters["third_failure_to_next_member_ms"] = ms;
    if (ticks != 1) return state.SkipWithError("the swap took more than one health tick");
    if (ms > kSwapTargetMs) return state.SkipWithError("over the 300 ms target");
  }
}

// A body read slowly through the SOCKS listener, each read's time kept.
class SlowTransfer {
 public:
  explicit SlowTransfer(int fd) : fd_(fd), reader_([this] { read(); }) {}
  ~SlowTransfer() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  bool broken() const { return broken_; }
  std::vector<Steady::time_point> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  void read() {
    std::vector<char> buffer(16 * 1024);
    while (!stop_) {
      const auto n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) {
        broken_ = true;
        return;
      }
      {
        std::lock_guard lock(mutex_);
        reads_.push_back(Steady::now());
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};
  std::mutex mutex_;
  std::vector<Steady::time_point> reads_;
  std::thread reader_;
};

void failback_keeps_transfer(benchmark::State& state) {
  for (auto _ : state) {
    zuv::testing::FetchOptions options;
    options.host = "keep.kq.test";
    const int fd = zuv::testing::openSocks5Tunnel(stack->socksPort, stack->target.port(), options);
    if (fd < 0) return state.SkipWithError("the SOCKS listener refused the transfer");
    const std::string get = "GET /bytes/" + std::to_string(std::int64_t{1} << 40) + " HTTP/1.1\r\nHost: keep.kq.test\r\n\r\n";
    if (::write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) {
      ::close(fd);
      return state.SkipWithError("the transfer's request was not sent");
    }
    SlowTransfer transfer(fd);
    stack->server = kq::test::startVmessServer(stack->serverPort);
    if (!stack->server->ready()) return state.SkipWithError("the first member did not start again");
    if (!stack->pollsUntil([] { return stack->recorded("lane_failback"); }, 120))
      return state.SkipWithError("no failback");
    const auto swapSeen = Steady::now();
    std::this_thread::sleep_for(1s);
    const auto reads = transfer.reads();
    double stall = 0;
    bool after = false;
    for (std::size_t i = 1; i < reads.size(); ++i) {
      if (reads[i] < swapSeen - 1s) continue;
      stall = std::max(stall, msBetween(reads[i - 1], reads[i]));
      after = after || reads[i] > swapSeen;
    }
    const bool kept = !transfer.broken() && after && stack->carried(*stack->dedicated2, "keep.kq.test");
    state.SetIterationTime(std::max(stall, 0.001) / 1000);
    state.counters["transfer_kept"] = kept ? 1 : 0;
    state.counters["transfer_stall_ms"] = stall;
    if (!kept) return state.SkipWithError("the failback swap ended the transfer");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kq::test::LaneMonitorStack built;
  if (const std::string problem = built.setUp(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  stack = &built;
  benchmark::RegisterBenchmark("dead_member", dead_member)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("failback_keeps_transfer", failback_keeps_transfer)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  built.shutDown();
  return 0;
}
