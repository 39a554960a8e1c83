# A worst-case diagnostic pack through every round of the size ladder: the UI thread's longest stall
# (target: <= 16 ms) and the peak memory.
kq_benchmark(diag_pack SOURCES ${CMAKE_CURRENT_LIST_DIR}/diag_pack_bench.cpp DEPS kq_telemetry kq_test_support)
