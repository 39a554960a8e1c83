# Support screens: sanitising and classifying a 100 KiB hostile notice (target <= 50 ms), and the
# chat's shrink of a 4000 x 3000 photo: the UI thread's longest pause while a worker shrinks it
# (target <= 16 ms) and the shrink against a bare decode, scale and encode of it (target <= 1.2 x,
# by median).
kq_benchmark(support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_bench.cpp
  DEPS kq_support_notices kq_support_chat_image kq_foundation Qt6::Gui)
