# Panel client benchmark: opening and decoding a 4 MiB "user.sub" answer, against bare OpenSSL
# AES-GCM plus nlohmann on the same bytes.
kq_benchmark(panel SOURCES ${CMAKE_CURRENT_LIST_DIR}/panel_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_peak.cpp DEPS kq_panel_wire OpenSSL::Crypto)
