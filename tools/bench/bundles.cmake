# Policy bundles: the status refresh over the stand-in core holding 4 x 500 rows, when everything
# changed for the reader and when nothing did, and the confirmed-envelope journal of 32 envelopes
# near 5 MiB against a bare durable write and read of the same bytes.
kq_benchmark(bundles SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundles_bench.cpp DEPS kq_bundles kq_test_support zuvavoroz_parts)
if(TARGET bench_bundles)
  target_compile_definitions(bench_bundles PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  add_dependencies(bench_bundles zuvavoroz)
endif()
