# The connection manager's lane health detection: one tick of the lane status registry over 200
# closed flows against a revision history at its 8192-flow bound (target: at most 1 ms a tick).
kq_benchmark(lane_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/lane_status_bench.cpp DEPS kq_connection)
