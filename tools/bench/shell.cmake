# The desktop shell: a real bramo process under its own Xvfb, from the start of the process to its
# main window being mapped, to the sign-in screen and to the root shell from a saved session (with a
# local test panel named in the settings file this build trusts), and its resident memory once idle.
kq_benchmark(shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
if(TARGET bench_shell)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KQ_BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
  target_link_libraries(bench_shell PRIVATE PkgConfig::KQ_BENCH_XCB kq_test_panel)
  target_compile_definitions(bench_shell PRIVATE KQ_BRAMO_PATH="$<TARGET_FILE:bramo>"
    KQ_PANEL_SETTINGS_FILE="${KQ_PANEL_SETTINGS_FILE}")
  add_dependencies(bench_shell bramo app)
endif()
