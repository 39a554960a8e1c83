/*
 * Runs the library checks on real files in a temporary folder, then the loader on a file that
 * passes those checks but can't be opened as a library. Modes and links are real because the
 * checks read them from the file system.
 */
#include "runner/linux/app_library_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Sets the mode with chmod after creation, since the umask would otherwise strip bits such as
// group write from 0664.
void writeFile(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

TEST(AppLibraryLoader, AcceptsOnlyVerifiedFilesInsideTheDataFolder) {
  test::TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data / "sub");
  writeFile(data / "good.so", 0644);
  writeFile(data / "group_writable.so", 0664);
  writeFile(data / "world_writable.so", 0646);
  writeFile(root.path() / "outside.so", 0644);
  // One link leads out of the folder and one stays inside, which shows that the target decides and
  // not the place of the link.
  fs::create_symlink(root.path() / "outside.so", data / "link_out.so");
  fs::create_symlink(data / "good.so", data / "link_in.so");

  struct Row {
    const char* file;
    bool accepted;
    const char* why;
  };
  const std::vector<Row> table = {
      {"good.so", true, ""},
      {"link_in.so", true, ""},
      {"group_writable.so", false, "writable by others"},
      {"world_writable.so", false, "writable by others"},
      {"link_out.so", false, "lies outside"},
      {"../outside.so", false, "lies outside"},
      {"sub", false, "not a regular file"},
      {"missing.so", false, "No such file"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.file);
    std::string error;
    const fs::path path = verifiedLibraryPath(data, row.file, error);
    EXPECT_EQ(!path.empty(), row.accepted);
    if (row.accepted) {
      // link_in.so must also give the path of good.so, because the caller gets the resolved file
      // and not the link.
      EXPECT_EQ(path, fs::canonical(data / "good.so"));
    } else {
      EXPECT_NE(error.find(row.why), std::string::npos) << error;
    }
  }
}

TEST(AppLibraryLoader, ReportsALibraryThatCannotBeOpened) {
  test::TempDir root;
  writeFile(root.path() / kAppLibraryFileName, 0644);  // not an ELF file
  const LoadedAppLibrary loaded = loadAppLibrary(root.path());
  EXPECT_EQ(loaded.entry, nullptr);
  EXPECT_FALSE(loaded.error.empty());
  // A folder that doesn't exist fails earlier, in the path check, and must also leave the entry
  // null.
  EXPECT_EQ(loadAppLibrary(root.path() / "absent").entry, nullptr);
}

}  // namespace
}  // namespace kq
