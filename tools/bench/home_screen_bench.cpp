// The home screen's node picker with 5,000 nodes, offscreen, over the widget tests' stand-in shell:
//   home_picker_open: a press on the selected-route card until the picker and its first cards are
//     painted (target: median <= 150 ms)
//   home_picker_refilter: from the search debounce firing (the shell stores the query and rebuilds)
//     until the list shows the matching nodes, painted (target: median <= 30 ms)
#include <benchmark/benchmark.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/connection/ui/node_picker_panel.h"
#include "client/connection/ui/node_picker_route.h"
#include "client/connection/ui/testing/home_demo.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "tools/test_support/wait.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kNodes = 5000;
constexpr double kOpenTargetMs = 150;
constexpr double kRefilterTargetMs = 30;

double msSince(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

struct Rig {
  Rig() : shell(kNodes) { shell.show(1280, 800); }
  kq::NodePickerRoute* route() const {
    return shell.window->findChild<kq::NodePickerRoute*>(QStringLiteral("node_picker_route"));
  }
  void open() {
    shell.window->findChild<QAbstractButton*>(QStringLiteral("home_selected_route_surface"))->click();
    kq::test::drainEvents();
    route()->repaint();
  }
  void close() {
    route()->close();
    kq::test::drainEvents();
  }

  kq::test::HomeDemoShell shell;
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

struct Figures {
  std::vector<double> openMs, refilterMs;
  std::size_t matched = 0;
} figures;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void BM_PickerOpen(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    const auto start = Steady::now();
    r.open();
    const double ms = msSince(start);
    state.SetIterationTime(ms / 1000);
    figures.openMs.push_back(ms);
    r.close();
  }
}
BENCHMARK(BM_PickerOpen)->Name("home_picker_open")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PickerRefilter(benchmark::State& state) {
  Rig& r = rig();
  r.open();
  QLineEdit* field = r.route()->panel()->searchField();
  const QString queries[] = {QStringLiteral("tokyo"), QStringLiteral("vless"), QStringLiteral("1.5x"), QString()};
  std::size_t next = 0;
  for (auto _ : state) {
    const QString query = queries[next++ % std::size(queries)];
    field->setText(query);
    Q_EMIT field->textEdited(query);
    r.shell.clock.advance(299ms);
    const auto start = Steady::now();
    r.shell.clock.advance(1ms);  // the debounce fires: the shell stores the query and rebuilds
    kq::test::drainEvents();
    r.route()->panel()->nodeList()->viewport()->repaint();
    const double ms = msSince(start);
    state.SetIterationTime(ms / 1000);
    figures.refilterMs.push_back(ms);
    if (query == u"tokyo") figures.matched = static_cast<std::size_t>(r.route()->panel()->model()->rowCount());
  }
  r.close();
}
BENCHMARK(BM_PickerRefilter)->Name("home_picker_refilter")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kq::MotionPreference::instance().setReduced(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The machine is shared: the verdict goes by the median, the worst run is shown beside it.
  const double open = median(figures.openMs), refilter = median(figures.refilterMs);
  std::printf("\nnode picker with %zu nodes\n", kNodes);
  std::printf("  home_picker_open      median %6.1f ms, worst %6.1f ms (target <= %.0f ms): %s\n", open,
              worst(figures.openMs), kOpenTargetMs, open <= kOpenTargetMs ? "met" : "MISSED");
  std::printf("  home_picker_refilter  median %6.1f ms, worst %6.1f ms, %zu nodes match \"tokyo\" (target <= %.0f ms): %s\n",
              refilter, worst(figures.refilterMs), figures.matched, kRefilterTargetMs,
              refilter <= kRefilterTargetMs ? "met" : "MISSED");
  return 0;
}
