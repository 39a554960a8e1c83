#pragma once
// Hands the process's unused memory back to the system: on Windows the working set is emptied
// (K32EmptyWorkingSet); with glibc the allocator releases its free pages (malloc_trim) and the
// pages of loaded code and read-only data leave the process until their next use. Answers whether
// anything was done; a platform without the call logs why and answers false.
namespace kq {

bool emptyWorkingSet();

}  // namespace kq
