# Shop: what the order fences cost on the real secure store: arming and settling one fence with
# 256 stored, against a bare sealed read and write of the same document (target: <= 1.3 x per
# operation, by median).
kq_benchmark(shop SOURCES ${CMAKE_CURRENT_LIST_DIR}/shop_bench.cpp DEPS kq_shop kq_secure_storage)
