// Preferences store: one setString into a store of 1,000 keys. Each set rewrites and flushes the
// whole file (temporary, fsync, rename, folder fsync), so this is the cost a setting change pays.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "client/foundation/platform/preferences_store.h"

namespace {

void BM_prefs_set_1000_keys(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kq-bench-prefs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    kq::PreferencesStore store(dir / "shared_preferences.json");
    for (int i = 0; i < 1000; ++i) store.setString("settings_key_" + std::to_string(i), std::string(40, 'v'));
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store.setString("settings_key_500", std::to_string(n++)));
    state.counters["sets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(store.file()));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_prefs_set_1000_keys)->Name("prefs_set_1000_keys")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
