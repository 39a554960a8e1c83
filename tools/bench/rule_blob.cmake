# Rule blob decoding: a generated 4 MiB pack decoded against nlohmann parsing the same lists as JSON
# (target: at most 0.1 x) and against a bare copy of each entry (target: at most 2 x), with the peak
# heap of a decode (target: at most 3 x the blob).
kq_benchmark(rule_blob SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_blob_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_peak.cpp
  DEPS kq_routing)
