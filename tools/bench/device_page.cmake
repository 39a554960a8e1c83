# The device management page given 1,000 devices, offscreen: from the list answer's arrival until
# the page with its cards is painted (target <= 100 ms).
kq_benchmark(device_page
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_page_bench.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/fake_clock.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/wait.cpp
  DEPS kq_device_ui)
