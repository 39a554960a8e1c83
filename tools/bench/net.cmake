# Network transport benchmark: 2,000 sequential GETs over one pooled TLS connection to a loopback
# server, our client against the curl program on the same server (one curl run, one connection).
# The benchmark build has no test support library, so the loopback server's source comes along.
kq_benchmark(net
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp ${PROJECT_SOURCE_DIR}/tools/test_support/loopback_http_server.cpp
  DEPS kq_net)
