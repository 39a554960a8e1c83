# The stand-in core against the xray engine started by hand with the same configuration, per
# protocol, and an outbound swap while a transfer runs. The benchmark opens the built library.
kq_benchmark(core SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp DEPS zuvavoroz_test_peers)
if(TARGET bench_core)
  add_dependencies(bench_core zuvavoroz)
endif()

# Core initialisation: a log bridge pass and the data directory mirror's unchanged-skip path.
kq_benchmark(core_init SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_init_bench.cpp DEPS kq_core)
