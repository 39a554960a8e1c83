# Node parsing benchmarks: a 10,000-node clash document against yaml-cpp's bare load of the same
# text (target: at most 1.5 x), and a 10,000-line base64 share-link list (target: under 100 ms),
# each with nodes per second and peak heap.
kq_benchmark(nodes SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodes_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_peak.cpp ${CMAKE_CURRENT_LIST_DIR}/clash_document.cpp DEPS kq_node_parsers)
