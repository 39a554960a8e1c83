// The home screen's node picker with 5,000 nodes, offscreen, over the widget tests' stand-in shell:
//   home_picker_open: a press on the selected-route card until the picker and its first cards are
//     painted (target <= 150 ms)
//   home_picker_refilter: from the search debounce firing (the shell stores the query and rebuilds)
//     until the list shows the matching nodes, painted (target <= 30 ms)
#include <benchmark/benchmark.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/connection/ui/node_picker_panel.h"
#include "client/connection/ui/node_picker_route.h"
#include "client/connection/ui/testing/home_demo.h"
#include "client/shell/ui/controls/motion_preference.h"
#include "tools/test_support/wait.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kNodes = 5000;
constexpr double kOpenTargetMs = 150;
constexpr double kRefilterTargetMs = 30;

double msSince(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

struct Rig {
  Rig() : shell(kNodes) {
    window.resize(1280, 800);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shell.open(&window, 1280, 800));
    window.show();
    kq::test::drainEvents();
  }
  kq::NodePickerRoute* route() const { return window.findChild<kq::NodePickerRoute*>(QStringLiteral("node_picker_route")); }
  void open() {
    window.findChild<QAbstractButton*>(QStringLiteral("home_selected_route_surface"))->click();
    kq::test::drainEvents();
    route()->repaint();
  }
  void close() {
    route()->close();
    kq::test::drainEvents();
  }

  QWidget window;
  kq::test::HomeDemoShell shell;
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

struct Figures {
  double worstOpenMs = 0, worstRefilterMs = 0;
  std::size_t matched = 0;
} figures;

void BM_PickerOpen(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    const auto start = Steady::now();
    r.open();
    const double ms = msSince(start);
    state.SetIterationTime(ms / 1000);
    figures.worstOpenMs = std::max(figures.worstOpenMs, ms);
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
    figures.worstRefilterMs = std::max(figures.worstRefilterMs, ms);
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
  std::printf("\nnode picker with %zu nodes\n", kNodes);
  std::printf("  home_picker_open      worst %6.1f ms (target <= %.0f ms): %s\n", figures.worstOpenMs, kOpenTargetMs,
              figures.worstOpenMs <= kOpenTargetMs ? "met" : "MISSED");
  std::printf("  home_picker_refilter  worst %6.1f ms, %zu nodes match \"tokyo\" (target <= %.0f ms): %s\n",
              figures.worstRefilterMs, figures.matched, kRefilterTargetMs,
              figures.worstRefilterMs <= kRefilterTargetMs ? "met" : "MISSED");
  return 0;
}
