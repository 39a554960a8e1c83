// The debug core's crash triggers, each fired in a child process of its own: the child must die of
// the trigger's signal with exactly one note of the matching name in its crash folder.
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Wall-clock milliseconds, the same clock and unit the triggers use for the note's name; a steady
// clock could not be compared with it.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TriggerCase {
  const char* symbol;
  int signal;
  const char* prefix;
  const char* body;
};

class DebugCrashTriggers : public ::testing::TestWithParam<TriggerCase> {};

// The child's output goes to a scratch folder of its own, so that the crash folder holds nothing
// but notes and can be counted.
TEST_P(DebugCrashTriggers, EndTheProcessWithTheirSignalAfterOneTimedNote) {
  const TriggerCase& c = GetParam();
  kq::test::TempDir crashDir;
  kq::test::TempDir scratch;
  // Taken before the child starts; with the reading after its end it brackets the time in the
  // note's name.
  const int64_t before = nowMs();
  const auto run = kq::test::runChild({KQ_DEBUG_TRIGGER_CHILD, KQ_DEBUG_CORE, crashDir.path().string(), c.symbol},
                                      scratch.file("out"));
  const int64_t after = nowMs();

  // WTERMSIG has a meaning only for a child that a signal ended, so this check must come first.
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
  EXPECT_EQ(WTERMSIG(run.status), c.signal);
  const auto notes = filesIn(crashDir.path());
  ASSERT_EQ(notes.size(), 1u);
  const std::string name = notes[0].filename().string();
  const std::string prefix = c.prefix;
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".txt")) << name;
  // Cuts off the prefix and the four characters of ".txt": "signal-crash-123.txt" has 20
  // characters, and 20 - 13 - 4 leaves the 3 digits.
  const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  ASSERT_FALSE(stamp.empty());
  // stoll would throw on text without a leading number and would accept digits followed by other
  // characters.
  ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << name;
  const int64_t ms = std::stoll(stamp);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_NE(readAll(notes[0]).find(c.body), std::string::npos) << readAll(notes[0]);
  EXPECT_EQ(fs::status(notes[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The panic case ends in abort() after writing a fixed text, hence SIGABRT; the other two notes
// are put together in the signal handler from the signal's number and name.
INSTANTIATE_TEST_SUITE_P(
    Core, DebugCrashTriggers,
    ::testing::Values(TriggerCase{"dravi_debug_panic", SIGABRT, "mird-panic-", "panic: dravi_debug_panic"},
                      TriggerCase{"dravi_debug_segfault", SIGSEGV, "signal-crash-", "fatal signal 11 (SIGSEGV)"},
                      TriggerCase{"dravi_debug_divzero", SIGFPE, "signal-crash-", "fatal signal 8 (SIGFPE)"}));

// The child has to exit by itself with status 2, not die of a signal. The crash folder is shared
// by the four runs, so one look at the end covers them.
TEST(DebugCrashTriggers, TheReleasedCoreExportsNone) {
  kq::test::TempDir crashDir;
  kq::test::TempDir scratch;
  // The flow feed is a debug call as well: the released core has none of them.
  for (const char* symbol : {"dravi_debug_panic", "dravi_debug_segfault", "dravi_debug_divzero", "dravi_debug_push_flows"}) {
    const auto run = kq::test::runChild(
        {KQ_DEBUG_TRIGGER_CHILD, std::string(KQ_CORE_DATA_DIR) + "/libzuvavoroz.so", crashDir.path().string(), symbol},
        scratch.file("out"));
    ASSERT_TRUE(WIFEXITED(run.status)) << symbol << " status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 2) << symbol;
  }
  EXPECT_TRUE(filesIn(crashDir.path()).empty());
}

}  // namespace
