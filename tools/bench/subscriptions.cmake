# Subscription service benchmark: a refresh of a 10,000-node clash document over a TLS loopback host
# (download, worker parse, memory caches, sealed snapshot) against a bare GET plus the body parse of
# the same bytes (target: at most 1.3 x), and the fast load of a new process from that snapshot
# (target: under 200 ms), each with peak heap. The loopback server's source comes along.
kq_benchmark(subscriptions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscriptions_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_peak.cpp ${CMAKE_CURRENT_LIST_DIR}/clash_document.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/loopback_http_server.cpp
  DEPS kq_subscriptions kq_secure_storage kq_account kq_net)
