# The egress journal on the real Linux file layer: one request (a pending intent appended, the
# selected node written) against writeFileAtomic of the same bytes in the same folder (target:
# <= 1.5 x by median), and the journal time of a whole switch.
kq_benchmark(egress_journal SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_egress_journal.cpp DEPS kq_system_route kq_test_panel)
