#include "client/shell/desktop/working_set.h"

#if defined(__GLIBC__)
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#endif

#include "client/foundation/log/app_log.h"

namespace kq {

#if defined(__GLIBC__)
namespace {

// An object whose code the loader had to patch holds written pages in its code segment too.
bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL))) return true;
    }
  }
  return false;
}

// The segments of a loaded object that are never written (its code and read-only data) hold
// nothing but pages of its file: dropping them from the process costs a fault from the page cache
// at their next use, as Windows brings an emptied working set back. Writable segments, relocated
// data among them, keep every page; only pages wholly inside a segment are dropped. The loader
// holds its lock through the walk, so no object is mapped or unmapped meanwhile.
int dropUnwrittenSegments(dl_phdr_info* info, size_t, void*) {
  // The main program has no name, libraries a path; the kernel's own vDSO has neither.
  if (info->dlpi_name[0] != '\0' && info->dlpi_name[0] != '/') return 0;
  if (hasTextRelocations(*info)) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_filesz) & ~(page - 1);
    if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace
#endif

bool emptyWorkingSet() {
#if defined(__GLIBC__)
  // malloc_trim returns 1 when memory was released; either way the call did what it could.
  ::malloc_trim(0);
  ::dl_iterate_phdr(&dropUnwrittenSegments, nullptr);
  return true;
#else
  appLog("[MemoryTrim] EmptyWorkingSet unavailable: no allocator trim on this platform");
  return false;
#endif
}

}  // namespace kq
