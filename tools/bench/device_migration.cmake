# The device-id passes of the security start-up: on an installation that needs nothing (its id is
# not a collided one), the UI-thread time both add (target <= 10 ms); on a collided id migrating at
# the local test panel, the longest UI-thread stall of the step (target <= 50 ms).
kq_benchmark(device_migration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_migration_bench.cpp
  DEPS kq_device_migration kq_test_panel)
