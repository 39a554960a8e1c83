#pragma once
// The process's allocator settings, applied once at start before any other thread runs.

namespace kq {

// With glibc: up to 16 MiB of free heap per arena is kept for reuse instead of being handed back
// at each large free, so rule lists freed and decoded again on worker threads reuse warm pages.
// The memory trim after a minimise (malloc_trim) still gives all free memory back. Elsewhere it
// does nothing.
void applyAllocatorPolicy();

}  // namespace kq
