# Foundation benchmarks: sealed appLog lines per second with a debug-log session active.
kq_benchmark(foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation_bench.cpp DEPS kq_foundation)
