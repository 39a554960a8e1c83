#include "client/foundation/platform/allocator_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kq {

void applyAllocatorPolicy() {
#if defined(__GLIBC__)
  // By default glibc hands a heap's free top back once it passes a few megabytes, so each decode of
  // a large rule list on a worker thread faulted its pages in again. A fixed trim threshold also
  // stops glibc raising the mapping threshold on its own, hence that is fixed as well: blocks
  // below it come from the kept heap, larger ones are mapped and unmapped by themselves.
  constexpr int kKeptFreeBytes = 16 << 20;
  constexpr int kMappedFromBytes = 32 << 20;
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  ::mallopt(M_MMAP_THRESHOLD, kMappedFromBytes);
#endif
}

}  // namespace kq
