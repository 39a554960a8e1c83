# Rule subscriptions: a 5 MiB, 200,000-entry rule file parsed against parseRuleText over its lines
# (target: at most 2.5 x, the file parser reads each line twice), a one-entry edit of a
# 200,000-rule subscription against one ruleEntryKey pass over its rules (target: at most 1.3 x),
# the editor's search over 20,000 loaded entries, offscreen (target: median <= 16 ms), the UI-thread
# stalls of an edit and of a list-page import over the real request path to the local test panel
# (target: <= 50 ms), and five 100,000-rule subscriptions materialised against decoding their blobs
# on three threads (target: at most 1.3 x), and the UI-thread stall of a metadata fetch with a
# 200,000-entry import queued (target: <= 50 ms). The rule store's wiring reports through the
# telemetry wiring, hence its library; the import's request path and the fake clock come with the
# panel's test client (the connection it links reads the latency test).
kq_benchmark(rule_subscriptions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_subscriptions_bench.cpp
  DEPS kq_rule_subscriptions_ui kq_rule_subscriptions_wiring kq_telemetry_wiring kq_rule_records kq_panel_test_client
    kq_latency_test)
if(TARGET bench_rule_subscriptions)
  target_compile_definitions(bench_rule_subscriptions PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    KQ_FAKE_CORES_DIR="${PROJECT_BINARY_DIR}/client/core/fake_cores")
  add_dependencies(bench_rule_subscriptions zuvavoroz)
endif()
