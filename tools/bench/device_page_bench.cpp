// The device management page with 1,000 devices (the page size the list asks for), offscreen:
//   device_page_answer_to_drawn: from the list answer's arrival until the page and its cards are
//     laid out and painted (target: median <= 100 ms)
#include <benchmark/benchmark.h>

#include <QtWidgets/QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/device/ui/device_management_page.h"
#include "client/foundation/async/shared_task.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kDevices = 1000;
constexpr double kTargetMs = 100;

double msSince(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

// Wraps the shared task in the task type the page's listDevices hook returns. The parameter is
// taken by value so that the coroutine's frame holds it while suspended.
QCoro::Task<kq::DeviceListResult> awaitShared(kq::SharedTask<kq::DeviceListResult> task) { co_return co_await task; }

kq::DeviceListResult thousandDevices() {
  kq::DeviceListResult list;
  list.success = true;
  list.maxDevices = kDevices;
  list.unlimited = false;
  for (int i = 0; i < kDevices; ++i) {
    kq::DeviceRecord d;
    d.deviceId = std::to_string(100000 + i);
    d.deviceName = "Workstation " + std::to_string(i) + " of the design team";
    // Types rotate by index: 0 is windows, 1 macos, 2 linux, 3 windows again.
    d.deviceType = i % 3 == 0 ? "windows" : i % 3 == 1 ? "macos" : "linux";
    // Each device was last active a minute before the one ahead of it, so device 999 stands 59,940
    // seconds behind device 0.
    d.lastActive = 1'700'000'000 - i * 60;
    d.isCurrent = i == 0;
    d.isOnline = i % 2 == 0;
    d.clientVersion = "1.2." + std::to_string(i % 50);
    list.devices.push_back(std::move(d));
  }
  return list;
}

std::vector<double> drawnMs;

void BM_DevicePageAnswerToDrawn(benchmark::State& state) {
  kq::test::FakeClock clock;
  const kq::DeviceListResult answer = thousandDevices();
  for (auto _ : state) {
    // Declared before the page, so it outlives it: the listDevices hook holds a reference to it.
    kq::Completer<kq::DeviceListResult> pending;
    kq::DeviceManagementPageParts parts;
    parts.clock = &clock;
    parts.listDevices = [&pending] { return awaitShared(pending.future()); };
    parts.removeDevice = [](std::string) -> QCoro::Task<kq::DeviceRemoveResult> { co_return kq::DeviceRemoveResult{}; };
    parts.confirmRemove = [](QWidget*, std::string) -> QCoro::Task<bool> { co_return false; };
    auto page = std::make_unique<kq::DeviceManagementPage>(std::move(parts), true);
    page->resize(900, 700);
    page->show();
    kq::test::drainEvents();  // the loading view is up, the request is out

    // Timing starts once the page waits on the pending answer, so building the page and its
    // loading view is left out.
    const auto start = Steady::now();
    pending.complete(answer);
    // Draining the events lets the page take the answer and lay itself out. The repaint then
    // paints at once instead of leaving it to a later event.
    kq::test::drainEvents();
    page->repaint();
    const double ms = msSince(start);
    // The library expects seconds, so 25 ms is passed as 0.025. UseManualTime below makes this the
    // reported time.
    state.SetIterationTime(ms / 1000);
    drawnMs.push_back(ms);
    if (page->state().devices.size() != static_cast<std::size_t>(kDevices)) state.SkipWithError("the list did not show");
  }
}
BENCHMARK(BM_DevicePageAnswerToDrawn)
    ->Name("device_page_answer_to_drawn")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this must come first. It
  // lets the bench run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The machine is shared: the verdict goes by the median, the worst run is shown beside it.
  std::vector<double> sorted = drawnMs;
  std::sort(sorted.begin(), sorted.end());
  // With ten runs this is index 5, the sixth smallest, so an even count takes the upper of the two
  // middle values. The empty case covers a filter that leaves the benchmark out.
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const double worst = sorted.empty() ? 0 : sorted.back();
  std::printf("\ndevice page with %d devices\n", kDevices);
  std::printf("  device_page_answer_to_drawn  median %6.1f ms, worst %6.1f ms (target <= %.0f ms): %s\n", median, worst,
              kTargetMs, median <= kTargetMs ? "met" : "MISSED");
  return 0;
}
