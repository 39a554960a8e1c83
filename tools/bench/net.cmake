# Network transport benchmark: 2,000 sequential GETs over one pooled TLS connection to a loopback
# server, our client against the curl program on the same server (one curl run, one connection).
kq_benchmark(net
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp ${PROJECT_SOURCE_DIR}/client/net/loopback_http_server_test_util.cpp
  DEPS kq_net)
