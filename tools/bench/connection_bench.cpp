// The connect as the user presses it: the shell's connection model over the tunnel and the
// connection service, the stand-in core of this build, a loopback vmess server (proxy-only mode).
//   connect_press_to_connected: the press until the model reports connected, less the stand-in's
//     own start (its begin call, which returns once every listener accepts; the service logs its
//     duration). Target <= 300 ms.
//   connect_press_to_disconnected: the press until the model reports disconnected and the engine
//     process is gone. Target <= 1 s.
// One press each after one warm-up connect and disconnect (the first press also loads the core
// library, which the app does once at start-up); the figures are counters, and a run over its
// target ends with an error.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/connection/testing/connect_stack.h"
#include "client/nodes/share_links.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kConnectTargetMs = 300;
constexpr double kDisconnectTargetMs = 1000;
constexpr const char* kBeginLine = "[MirdCore.bench] dravi_begin duration_ms=";

double msBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

kq::test::ConnectStack* stack = nullptr;

// The stand-in's begin duration of the newest connect, from the service's line after `from`.
std::optional<double> beginMsSince(std::size_t from) {
  std::optional<double> ms;
  for (std::size_t i = from; i < stack->lines.size(); ++i) {
    const auto at = stack->lines[i].find(kBeginLine);
    if (at != std::string::npos) ms = std::stod(stack->lines[i].substr(at + std::string(kBeginLine).size()));
  }
  return ms;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Press {
  double connectMs = 0;
  double beginMs = 0;
  double disconnectMs = 0;
  std::string error;
};

Press pressTwice() {
  Press press;
  const std::size_t from = stack->lines.size();
  const auto pressed = Steady::now();
  stack->toggle();
  const auto connected = Steady::now();
  if (stack->mixin->status() != kq::ConnectionStatus::connected) {
    press.error = "not connected: " + stack->mixin->statusText();
    return press;
  }
  const auto begin = beginMsSince(from);
  if (!begin) {
    press.error = "the service logged no begin duration";
    return press;
  }
  press.beginMs = *begin;
  press.connectMs = msBetween(pressed, connected);
  const int pid = stack->enginePid();

  const auto released = Steady::now();
  stack->toggle();
  const bool gone = waitUntil(
      [pid] {
        return stack->mixin->status() == kq::ConnectionStatus::disconnected && kq::test::ConnectStack::processGone(pid);
      },
      std::chrono::seconds(10));
  press.disconnectMs = msBetween(released, Steady::now());
  if (!gone) press.error = "the engine " + std::to_string(pid) + " was still there";
  return press;
}

std::optional<Press> measured;

const Press& measure() {
  if (!measured) {
    (void)pressTwice();  // warm-up: the core library loads here
    measured = pressTwice();
  }
  return *measured;
}

void connect_press_to_connected(benchmark::State& state) {
  for (auto _ : state) {
    const Press& press = measure();
    if (!press.error.empty()) return state.SkipWithError(press.error.c_str());
    state.SetIterationTime(press.connectMs / 1000);
    state.counters["press_to_connected_ms"] = press.connectMs;
    state.counters["standin_begin_ms"] = press.beginMs;
    state.counters["connected_less_begin_ms"] = press.connectMs - press.beginMs;
    if (press.connectMs - press.beginMs > kConnectTargetMs) state.SkipWithError("over the 300 ms target");
  }
}

void connect_press_to_disconnected(benchmark::State& state) {
  for (auto _ : state) {
    const Press& press = measure();
    if (!press.error.empty()) return state.SkipWithError(press.error.c_str());
    state.SetIterationTime(press.disconnectMs / 1000);
    state.counters["press_to_disconnected_ms"] = press.disconnectMs;
    if (press.disconnectMs > kDisconnectTargetMs) state.SkipWithError("over the 1 s target");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kq::test::ConnectStack built;
  if (const std::string problem = built.prepare(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  QCoro::waitFor(kq::SettingsService::instance().setTunnelMode(kq::TunnelMode::proxyOnly));
  kq::test::ConnectStack::Options options;
  options.stageParts = [](kq::ConnectStageParts& parts) {
    // Chaining is off.
    parts.chainExitStatus = [](kq::OutboundChainCapability) -> QCoro::Task<std::optional<kq::ServerNode>> {
      co_return std::nullopt;
    };
    parts.chainExitIsHostOwned = [] { return false; };
  };
  built.wire(kq::parseVmessLink(kq::test::vmessShareLink(built.serverPort)), options);
  stack = &built;
  benchmark::RegisterBenchmark("connect_press_to_connected", connect_press_to_connected)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("connect_press_to_disconnected", connect_press_to_disconnected)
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
