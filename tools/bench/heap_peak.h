#pragma once
// Heap accounting for benchmarks: the program's operator new and delete count live bytes and their
// peak, so a benchmark reports the most a piece of work needed at once.
#include <cstddef>

namespace kq::bench {

// Starts a measurement: the peak becomes the bytes live now, which it returns.
std::size_t startHeapPeak();
// Bytes above `start` at the highest point since startHeapPeak.
std::size_t heapPeakSince(std::size_t start);

}  // namespace kq::bench
