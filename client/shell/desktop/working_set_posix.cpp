#include "client/shell/desktop/working_set.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/foundation/log/app_log.h"

namespace kq {

bool emptyWorkingSet() {
#if defined(__GLIBC__)
  // Returns 1 when memory was released; either way the call did what it could.
  ::malloc_trim(0);
  return true;
#else
  appLog("[MemoryTrim] EmptyWorkingSet unavailable: no allocator trim on this platform");
  return false;
#endif
}

}  // namespace kq
