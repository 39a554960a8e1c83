# Both device-id passes of the security start-up on an installation that needs nothing (its id is
# not a collided one): UI-thread time they add (target <= 10 ms) and the longest UI-thread stall.
kq_benchmark(device_migration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_migration_bench.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/temp_dir.cpp
  DEPS kq_device_migration)
