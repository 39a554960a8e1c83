/*
 * Checks against a real temporary tree that folders come out with mode 0700 and that a file in the
 * way raises an exception. The support folder is steered by the override, the logs folder by
 * XDG_DATA_HOME, which Qt reads for its generic data location on Linux.
 */
#include "client/foundation/platform/app_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with 0700.
  return st.st_mode & 07777;
}

TEST(AppPathsTest, FoldersAreCreatedPrivate) {
  test::TempDir dir;
  setAppSupportDirForTesting(dir.path() / "a" / "support");
  EXPECT_EQ(appSupportDir(), dir.path() / "a" / "support");
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "support"), 0700u);

  const auto old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the text getenv pointed to; afterwards old is only
  // compared with null.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const auto logs = logsDir();
  EXPECT_EQ(logs, dir.path() / "data" / "Tessoran" / "logs");
  EXPECT_EQ(modeOf(logs), 0700u);
  if (old != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");

  // An existing folder of ours that is too open is tightened; a file in the way is an error.
  std::filesystem::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  ensurePrivateDir(dir.path() / "open");
  EXPECT_EQ(modeOf(dir.path() / "open"), 0700u);
  std::ofstream(dir.file("plain")) << "x";
  EXPECT_THROW(ensurePrivateDir(dir.file("plain")), FileSystemException);
}

}  // namespace
}  // namespace kq
