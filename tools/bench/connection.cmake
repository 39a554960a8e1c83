# The connect through the shell's connection model over the stand-in core to a loopback vmess
# server: press to connected, less the stand-in's own start until its listeners accept (target
# <= 300 ms), and press to disconnected with the engine gone (target <= 1 s).
kq_benchmark(connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_bench.cpp
  DEPS kq_connection_mixin kq_test_panel zuvavoroz_test_peers kq_node_parsers)
if(TARGET bench_connection)
  target_compile_definitions(bench_connection PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  add_dependencies(bench_connection zuvavoroz)
endif()
