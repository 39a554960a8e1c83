#include "client/shell/desktop/working_set.h"

#if defined(__GLIBC__)
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>
#endif

#include "client/foundation/log/app_log.h"

namespace kq {

#if defined(__GLIBC__)
namespace {

// Drops the pages of [start, end) that still hold their file's bytes. A page the process wrote
// (code the loader or a library patched) is its own copy, present or swapped out: it stays.
void dropFilePages(std::uintptr_t start, std::uintptr_t end, std::uintptr_t page, int pagemap) {
  std::vector<std::uint64_t> entries((end - start) / page);
  const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  if (::pread(pagemap, entries.data(), bytes, static_cast<off_t>(start / page * sizeof(std::uint64_t))) != bytes) return;
  constexpr std::uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kFilePage = 1ull << 61;
  std::size_t run = 0;
  for (std::size_t i = 0; i <= entries.size(); ++i) {
    const bool own = i < entries.size() && ((entries[i] & kSwapped) || (entries[i] & (kPresent | kFilePage)) == kPresent);
    if (i < entries.size() && !own) continue;
    if (i > run) ::madvise(reinterpret_cast<void*>(start + run * page), (i - run) * page, MADV_DONTNEED);
    run = i + 1;
  }
}

// The segments of a loaded object that are never written (its code and read-only data) hold
// pages of its file: dropping them from the process costs a fault from the page cache at their
// next use, as Windows brings an emptied working set back. Writable segments, relocated data among
// them, keep every page; only pages wholly inside a segment are dropped. The loader holds its lock
// through the walk, so no object is mapped or unmapped meanwhile.
int dropUnwrittenSegments(dl_phdr_info* info, size_t, void* pagemap) {
  // The main program has no name, libraries a path; the kernel's own vDSO has neither.
  if (info->dlpi_name[0] != '\0' && info->dlpi_name[0] != '/') return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_filesz) & ~(page - 1);
    if (start < end) dropFilePages(start, end, page, *static_cast<int*>(pagemap));
  }
  return 0;
}

}  // namespace
#endif

bool emptyWorkingSet() {
#if defined(__GLIBC__)
  // malloc_trim returns 1 when memory was released; either way the call did what it could.
  ::malloc_trim(0);
  // Without the page map nothing tells the file's pages from written ones: the code stays.
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap >= 0) {
    ::dl_iterate_phdr(&dropUnwrittenSegments, &pagemap);
    ::close(pagemap);
  }
  return true;
#else
  appLog("[MemoryTrim] EmptyWorkingSet unavailable: no allocator trim on this platform");
  return false;
#endif
}

}  // namespace kq
