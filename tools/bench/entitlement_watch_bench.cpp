// The entitlement watch's long poll costs no work while the panel holds it: one poll of
// "user.entitlement.watch" over the client's real request path (the action client, the sealed
// envelope, the pooled HTTP client) to the local test panel, which holds it for the whole wait the
// capability document names (12 s) and then answers "unchanged". The process's CPU time from the
// watch's start to that answer should stay within 20 ms; "cpu_ms" is that time, "wall_s" how long
// the poll was held.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/core/testing/core_variant.h"
#include "client/foundation/async/clock.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/shop/entitlement_watch.h"
#include "client/shop/entitlement_watch_answer.h"
#include "client/shop/entitlement_watch_host.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr double kTargetCpuMs = 20;

double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One signed-in installation against its own panel, as the watch's host has it once started.
struct SignedIn {
  SignedIn() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    QCoro::waitFor(standIn.core().initialize());
    client.signIn("held-poll@example.test", "held-poll-secret");
    if (!QCoro::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("the panel's bootstrap failed");
    caps = QCoro::waitFor(client.actions.query("system.caps", Json::object())).value("caps", Json::object());
    if (!kq::parseWatchCaps(caps)) throw std::runtime_error("the panel offers no entitlement watch");
  }

  kq::test::TestPanel panel;
  kq::test::FakeClock clock;
  kq::test::TempDir dir;
  kq::test::CoreVariant standIn{""};
  kq::test::PanelActionsClient client{panel, dir, clock, standIn.core(), "held-poll-device-0001"};
  Json caps;
};

void BM_held_poll(benchmark::State& state) {
  SignedIn s;
  for (auto _ : state) {
    QEventLoop answered;
    int polls = 0;
    bool held = false;
    std::optional<std::string> failure;
    kq::EntitlementWatchHooks hooks;
    hooks.request = [&](std::int64_t after, std::int64_t waitMs) -> QCoro::Task<Json> {
      const bool first = ++polls == 1;
      Json params = kq::watchRequestParameters(after, waitMs);
      Json data = co_await s.client.actions.query(kq::kEntitlementWatchAction, std::move(params));
      if (first) {
        held = true;
        answered.quit();
      }
      co_return data;
    };
    hooks.baselineGeneration = []() -> QCoro::Task<std::optional<std::int64_t>> { co_return std::int64_t{1}; };
    hooks.applySnapshot = [](std::int64_t generation, kq::EntitlementAccessState) -> QCoro::Task<kq::EntitlementApplyResult> {
      co_return kq::EntitlementApplyResult{generation, true};
    };
    hooks.onRevoked = [](kq::EntitlementWatchRecord) -> QCoro::Task<void> { co_return; };
    hooks.onSessionEnded = [&](std::exception_ptr) -> QCoro::Task<void> {
      failure = "the session ended";
      answered.quit();
      co_return;
    };
    hooks.isLoginGenerationCurrent = [](std::int64_t) { return true; };
    hooks.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    kq::EntitlementWatch watch(hooks, kq::Clock::system());

    const double cpuFrom = processCpuMs();
    const Steady::time_point from = Steady::now();
    if (!watch.start(1, s.caps, std::int64_t{1})) throw std::runtime_error("the watch did not start");
    // Only a poll that never answers ends here (the panel holds it 12 s).
    QTimer::singleShot(std::chrono::seconds(40), &answered, &QEventLoop::quit);
    answered.exec();
    const double cpuMs = processCpuMs() - cpuFrom;
    const double wallSeconds = std::chrono::duration<double>(Steady::now() - from).count();
    watch.reset();
    if (!held && !failure) failure = "the poll was not answered";
    if (failure) state.SkipWithError(failure->c_str());
    state.counters["cpu_ms"] = cpuMs;
    state.counters["wall_s"] = wallSeconds;
    state.counters["within_target"] = cpuMs <= kTargetCpuMs && wallSeconds >= 11.5 ? 1 : 0;
  }
}
BENCHMARK(BM_held_poll)->Name("entitlement_watch_held_poll_12s")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
