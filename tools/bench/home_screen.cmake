# The home screen's node picker over 5,000 nodes, offscreen: a press on the selected-route card until
# the picker is painted (target <= 150 ms), and the search debounce firing until the list shows the
# matching nodes (target <= 30 ms). The stand-in shell of the widget tests drives it on a fake clock.
kq_benchmark(home_screen
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_screen_bench.cpp
    ${PROJECT_SOURCE_DIR}/client/connection/ui/testing/home_demo.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/fake_clock.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/wait.cpp
  DEPS kq_connection_home_ui)
