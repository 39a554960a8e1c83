# The Linux desktop proxy against the real desktop tools (gsettings on a keyfile, kwriteconfig5 and
# kreadconfig5 on a temporary config folder): apply + verify and restore, each with the child
# processes it started, against a bare read of the mode (target: each step <= 1.3 x its processes
# x that read's median; a GNOME state read is one process).
kq_benchmark(system_proxy SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_proxy_bench.cpp DEPS kq_system_route kq_test_panel)
