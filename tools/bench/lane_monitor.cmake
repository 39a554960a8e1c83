# The lane monitors of a lane split session over the stand-in core and loopback vmess members: a
# dead dedicated member to traffic through the next one (target one health tick and 300 ms), and
# a failback swap under a running transfer (target: the transfer goes on).
kq_benchmark(lane_monitor SOURCES ${CMAKE_CURRENT_LIST_DIR}/lane_monitor_bench.cpp
  DEPS kq_lane_monitor kq_connection_mixin kq_latency_test kq_test_support zuvavoroz_test_peers)
if(TARGET bench_lane_monitor)
  target_compile_definitions(bench_lane_monitor PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  add_dependencies(bench_lane_monitor zuvavoroz)
endif()
