#include "client/foundation/platform/atomic_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t fileModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, ReplacesWithExactModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto file = dir.file("data.json");
  const mode_t oldMask = ::umask(077);  // the mode asked for wins over the umask
  for (mode_t mode : {mode_t(0600), mode_t(0640)}) {
    writeFileAtomic(file, "first", mode);
    writeFileAtomic(file, std::string("second\0binary", 13), mode);
    EXPECT_EQ(readFileBytes(file), std::string("second\0binary", 13));
    EXPECT_EQ(fileModeOf(file), mode);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data.json"});
  }
  ::umask(oldMask);
  writeFileAtomic(file, "");
  EXPECT_EQ(readFileBytes(file), std::string());
}

// A kept buffer holds exactly the file after the read, whatever it held before; a file larger than
// its stated size (as the kernel's own files are) is read to its end.
TEST(AtomicFileTest, ReadIntoAKeptBufferHoldsExactlyTheFile) {
  test::TempDir dir;
  const auto file = dir.file("blob");
  const std::string large(200000, 'x');
  std::string buffer;
  for (const std::string& content : {large, std::string("short\0bin", 10), std::string(), large + "tail"}) {
    writeFileAtomic(file, content);
    ASSERT_TRUE(readFileInto(file, buffer));
    EXPECT_EQ(buffer, content);
  }
  EXPECT_FALSE(readFileInto(dir.file("absent"), buffer));
  ASSERT_TRUE(readFileInto("/proc/self/status", buffer));
  EXPECT_NE(buffer.find("Name:"), std::string::npos);
  EXPECT_EQ(buffer.back(), '\n');
}

TEST(AtomicFileTest, FailuresThrowAndMissingFilesAreNullopt) {
  test::TempDir dir;
  EXPECT_EQ(readFileBytes(dir.file("absent")), std::nullopt);
  EXPECT_THROW(readFileBytes(dir.path()), FileSystemException);
  try {
    writeFileAtomic(dir.path() / "no-such-folder" / "f", "x");
    FAIL() << "expected a failure";
  } catch (const FileSystemException& e) {
    ASSERT_TRUE(e.osError().has_value());
    EXPECT_EQ(e.osError()->code, ENOENT);
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A process killed after the temporary is written but before the rename leaves the old file whole.
TEST(AtomicFileTest, CrashBeforeRenameKeepsTheOldContent) {
  test::TempDir dir;
  const auto file = dir.file("prefs.json");
  writeFileAtomic(file, "{\"old\":true}");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::setAtomicWriteHookForTesting([](const std::filesystem::path&) { ::raise(SIGKILL); });
    writeFileAtomic(file, "{\"new\":true}");
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(readFileBytes(file), "{\"old\":true}");
  const auto names = entries(dir.path());
  ASSERT_EQ(names.size(), 2u);  // the target and the stray temporary, which later writes ignore
  writeFileAtomic(file, "{\"after\":true}");
  EXPECT_EQ(readFileBytes(file), "{\"after\":true}");
}


// The descriptor-relative steps: a new file is never made over an existing name or through a
// symbolic link, and an install without `replace` never overwrites.
TEST(AtomicFileTest, DescriptorRelativeStepsCreateOnlyNewFilesAndInstallWithoutReplacing) {
  test::TempDir dir;
  writeFileAtomic(dir.file("target"), "old");
  std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  for (const char* taken : {"target", "link"}) {
    UniqueFd out;
    const auto failure = writeNewFileAt(folder.get(), taken, "new", 0600, out);
    ASSERT_TRUE(failure.has_value()) << taken;
    EXPECT_EQ(failure->step, DurableStep::create);
    EXPECT_EQ(failure->code, EEXIST);
    EXPECT_FALSE(out.valid());
  }
  EXPECT_EQ(readFileBytes(dir.file("target")), "old");

  UniqueFd out;
  ASSERT_EQ(writeNewFileAt(folder.get(), "fresh", "new", 0600, out), std::nullopt);
  ASSERT_TRUE(out.valid());
  char back[3] = {};
  EXPECT_EQ(::pread(out.get(), back, 3, 0), 3);  // left open for reading back
  EXPECT_EQ(std::string(back, 3), "new");
  const auto refused = installFileAt(folder.get(), "fresh", "target", false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->step, DurableStep::rename);
  EXPECT_EQ(refused->code, EEXIST);
  EXPECT_EQ(readFileBytes(dir.file("target")), "old");
  EXPECT_EQ(installFileAt(folder.get(), "fresh", "target", true), std::nullopt);
  EXPECT_EQ(readFileBytes(dir.file("target")), "new");
  EXPECT_EQ(fileModeOf(dir.file("target")), 0600u);
}

}  // namespace
}  // namespace kq
