# The operational outbox: a put on a journal just below 1 MiB against one read and unseal of the
# same journal plus one append (target: <= 1.3 x by median); the log redactor over a 2 KiB line
# against its patterns' matches alone (target: <= 1.5 x by median); a flow batch built from 200
# close summaries at every cap against one encode of its body (target: <= 3 x by median).
kq_benchmark(telemetry SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_bench.cpp DEPS kq_telemetry kq_test_support)
