# The entitlement watch: the process's CPU time over one long poll the local test panel holds for
# its 12 s wait, over the client's real request path and the stand-in core (target: <= 20 ms).
kq_benchmark(entitlement_watch SOURCES ${CMAKE_CURRENT_LIST_DIR}/entitlement_watch_bench.cpp
  DEPS kq_shop kq_panel_mutations kq_panel_test_client)
if(TARGET bench_entitlement_watch)
  target_compile_definitions(bench_entitlement_watch PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    KQ_FAKE_CORES_DIR="${PROJECT_BINARY_DIR}/client/core/fake_cores")
  add_dependencies(bench_entitlement_watch zuvavoroz)
endif()
