#include "client/shell/desktop/working_set.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <string>

namespace kq {
namespace {

#if defined(__GLIBC__)
// Resident pages backed by files (the loaded code and read-only data among them), in kB.
long residentFileKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Read-only data on a page of its own, which the test patches as a library may patch its code.
alignas(4096) const char kPatchable[4096] = "as in the file";

// Relocated by the loader at start: these pointers live in a written segment.
const char* const kRelocated[] = {"first", "second"};
int written = 7;

TEST(WorkingSetTest, EmptyingDropsTheLoadedCodeAndKeepsWhatWasWritten) {
  const long before = residentFileKb();
  ASSERT_GT(before, 0);
  ++written;
  EXPECT_TRUE(emptyWorkingSet());
  const long after = residentFileKb();
  // Most of what a running program touched comes back on its next use, not at once.
  EXPECT_LT(after, before / 2) << "resident file pages: " << before << " kB before, " << after << " kB after";
  EXPECT_STREQ(kRelocated[1], "second");
  EXPECT_EQ(written, 8);
  // Code dropped from the process runs again from its file.
  EXPECT_TRUE(emptyWorkingSet());
  EXPECT_EQ(std::string(kRelocated[0]) + kRelocated[1], "firstsecond");
}

TEST(WorkingSetTest, APatchedPageOfReadOnlyCodeKeepsThePatch) {
  auto* page = const_cast<char*>(kPatchable);
  ASSERT_EQ(::mprotect(page, sizeof kPatchable, PROT_READ | PROT_WRITE), 0);
  std::strcpy(page, "patched");
  ASSERT_EQ(::mprotect(page, sizeof kPatchable, PROT_READ), 0);
  EXPECT_TRUE(emptyWorkingSet());
  // Read through a pointer the compiler cannot follow: the array's initial text is known to it.
  const char* shown = kPatchable;
  asm volatile("" : "+r"(shown));
  EXPECT_STREQ(shown, "patched");
}
#endif

}  // namespace
}  // namespace kq
