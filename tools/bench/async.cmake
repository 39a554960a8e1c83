# Async toolkit and preferences store benchmarks: worker round trip, shared-task fan-out, and a
# preferences write into a store of 1,000 keys.
kq_benchmark(async SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_bench.cpp DEPS kq_foundation)
kq_benchmark(prefs SOURCES ${CMAKE_CURRENT_LIST_DIR}/prefs_bench.cpp DEPS kq_foundation)
