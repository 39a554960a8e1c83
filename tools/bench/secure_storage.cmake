# Secure store benchmarks: the key derivation of a start-up, one sealed read and one sealed write
# into a preferences file that holds 1,000 sealed records; writes beside 1 MiB of backup records;
# an unrelated write beside the entry pool's ~31 MiB cache record (target: 1.3 times one without);
# start to ready on a plain profile, on one whose value only a fallback key opens, and on a first
# start in keyring mode that adopts a profile after a host rename.
kq_benchmark(secure_storage SOURCES ${CMAKE_CURRENT_LIST_DIR}/secure_storage_bench.cpp DEPS kq_secure_storage)
