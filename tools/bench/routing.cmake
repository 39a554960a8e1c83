# Routing benchmarks: the whole core configuration build with a large rules pack (time and peak
# memory), rule text parsing speed, and ordered versus plain JSON for big documents.
kq_benchmark(routing SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_bench.cpp DEPS kq_routing)
