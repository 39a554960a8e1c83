# Lane artefact installs: a 4 MiB rule set fetched, verified and written by the store against the
# bare steps on the same bytes (SHA-256 of the body, inflate, SHA-256 of the raw bytes, one atomic
# write; target: at most 1.3 x), and the peak heap of verifying a gzip bomb (held to the cap).
kq_benchmark(lane_artifacts SOURCES ${CMAKE_CURRENT_LIST_DIR}/lane_artifacts_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_peak.cpp
  DEPS kq_lanes)
