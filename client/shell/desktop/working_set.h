#pragma once
// Hands the process's unused memory back to the system: on Windows the working set is emptied
// (K32EmptyWorkingSet), elsewhere the allocator releases its free pages (malloc_trim). Answers
// whether anything was done; a platform without the call logs why and answers false.
namespace kq {

bool emptyWorkingSet();

}  // namespace kq
