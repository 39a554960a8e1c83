# Support screens: sanitising and classifying a 100 KiB hostile notice (target <= 50 ms), and the
# chat's shrink of a 4000 x 3000 photo: the UI thread's longest pause while a worker shrinks it
# (target <= 16 ms) and the shrink against a bare decode, scale and encode of it (target <= 1.2 x,
# by median); and opening a conversation of 200 messages with 20 pictures from the cache until its
# thumbnails are painted (target <= 150 ms); the speed test's rate from a loopback TLS server against
# curl's for the same bytes from the same listener (target >= 0.9 x). The benchmark build has no test
# support library, so the loopback server's source comes along.
kq_benchmark(support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_bench.cpp
    ${PROJECT_SOURCE_DIR}/client/support/testing/chat_image_fixtures.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/temp_dir.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/wait.cpp
    ${PROJECT_SOURCE_DIR}/tools/test_support/loopback_http_server.cpp
  DEPS kq_support_notices kq_support_chat_image kq_support_chat_page kq_support_chat kq_support_network_tools kq_ui_kit_controls kq_foundation
    Qt6::Widgets)
