# Lane benchmarks: one lane health tick of the flow breaker over a full flows answer with a full
# revision history (target: at most 1 ms); the largest entry pool's parse against the bare JSON
# parse of its text (target: at most 1.5 times); the UI thread's longest stall while a refresh
# fetches, adopts and caches that pool, and while a start restores it (target: at most 50 ms);
# restoring a record near 32 MiB against the bare parse of its text (target: at most 1.5 times).
kq_benchmark(lanes SOURCES ${CMAKE_CURRENT_LIST_DIR}/lanes_bench.cpp DEPS kq_lanes)
