# The stand-in core's desktop TUN against its SOCKS listener, over the same node, in network
# namespaces the benchmark makes (root only; it says so and exits otherwise).
kq_benchmark(tun SOURCES ${CMAKE_CURRENT_LIST_DIR}/tun_bench.cpp DEPS zuvavoroz_test_namespaces)
if(TARGET bench_tun)
  add_dependencies(bench_tun zuvavoroz)
endif()
