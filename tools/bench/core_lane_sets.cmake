# Lane set reloads in the stand-in core: a 5120-range IP set and a 4 MiB rule set, each from its
# file to "ready", against the engine's own routing reload of the same rules (target: at most
# 1.5 x), and the reload call itself (target: under 5 ms, the client's slow-call mark). The
# benchmark opens the built library.
kq_benchmark(core_lane_sets SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_lane_sets_bench.cpp DEPS zuvavoroz_test_peers)
if(TARGET bench_core_lane_sets)
  add_dependencies(bench_core_lane_sets zuvavoroz)
endif()
