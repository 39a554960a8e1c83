/*
 * Replaces the global operator new and delete, keeping each block's size in a 16-byte header so
 * that freeing can subtract exactly what allocation added.
 */
#include "tools/bench/heap_peak.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t size) {
  // A request for 100 bytes takes 116 from malloc but counts as 100.
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop also ends once another thread has recorded as
  // much.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace kq::bench {

std::size_t startHeapPeak() {
  const std::size_t live = g_live.load();
  g_peak.store(live);
  return live;
}

// The subtraction is unsigned: start must come from the latest startHeapPeak, or the result can
// wrap.
std::size_t heapPeakSince(std::size_t start) { return g_peak.load() - start; }

}  // namespace kq::bench
