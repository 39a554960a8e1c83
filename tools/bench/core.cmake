# The stand-in core against the xray engine started by hand with the same configuration, per
# protocol, and an outbound swap while a transfer runs. The benchmark opens the built library.
kq_benchmark(core SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp DEPS zuvavoroz_test_peers)
if(TARGET bench_core)
  add_dependencies(bench_core zuvavoroz)
endif()

# Core initialisation: a log bridge pass and the data directory mirror's unchanged-skip path.
kq_benchmark(core_init SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_init_bench.cpp DEPS kq_core)

# --- core signature gate ---
# The signature gate over the stand-in core and the signature this build made, against SHA-256 of
# the same file.
kq_benchmark(core_signature SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_signature_bench.cpp DEPS kq_core)
if(TARGET bench_core_signature)
  target_compile_definitions(bench_core_signature PRIVATE KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    KQ_CORE_SIGNER_CERT="${KQ_CORE_SIGNER_CERT}" KQ_CORE_SIGNER_KEY="${KQ_CORE_SIGNER_KEY}")
  add_dependencies(bench_core_signature zuvavoroz)
endif()
# --- end core signature gate ---
