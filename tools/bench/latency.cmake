# The latency test of 500 loopback nodes (vmess to v2ray, SOCKS to microsocks) on four workers
# against the slowest probe timed alone (target: at most that x ceil(500 / 4)), and the UI thread's
# longest stall during the batch (target: at most 50 ms). The benchmark opens the built library.
kq_benchmark(latency SOURCES ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp
  DEPS kq_latency_test kq_test_panel zuvavoroz_test_peers)
if(TARGET bench_latency)
  target_compile_definitions(bench_latency PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  add_dependencies(bench_latency zuvavoroz)
endif()
