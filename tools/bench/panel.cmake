# Panel client benchmark: opening and decoding a 4 MiB "user.sub" answer, against bare OpenSSL
# AES-GCM plus nlohmann on the same bytes, and the native core's check of that answer.
kq_benchmark(panel SOURCES ${CMAKE_CURRENT_LIST_DIR}/panel_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_peak.cpp
  DEPS kq_panel_wire kq_core OpenSSL::Crypto Qt6::Core QCoro6::Core)
if(TARGET bench_panel)
  target_compile_definitions(bench_panel PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  add_dependencies(bench_panel zuvavoroz)
endif()
