/*
 * Exercises the logger end to end against real files: text goes in through appLog, and the tests
 * read the log file back, open its lines with the session key and compare. The fixture points the
 * user data folder at a temporary directory, collects printed lines and uses a key of known bytes.
 * Environment, print hook, session and path cache are process-wide, so the fixture sets them up
 * before a test and resets them afterwards. The last test needs none of this and calls
 * writeTextFile directly.
 */
#include "client/foundation/log/app_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/log/sealed_line.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Splits at line feeds and expects nothing after the last one. For "a\nb\n" start moves 0, 2, 4
// and ends at the size, 4; for "a\nb" it stops at 2 of 3 and the check fails. A file that cannot
// be opened reads as no lines.
std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  return lines;
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    oldXdg_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // Must follow the setenv: a path cached earlier would still point outside the temporary
    // directory.
    resetDebugLogFileCacheForTesting();
    setDebugPrint([this](std::string_view line) { printed_.emplace_back(line); });
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i);
  }
  // The print hook captures this fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override {
    DebugLogSession::end();
    setDebugPrint({});
    resetDebugLogFileCacheForTesting();
    if (oldXdg_) ::setenv("XDG_DATA_HOME", oldXdg_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  // Without a file the session names none, and appLog falls back to the default debug log file.
  void begin(std::optional<fs::path> file = std::nullopt) {
    DebugLogSession::begin(key_, std::move(file), DebugLogSessionType::localDiagnostic,
                           std::chrono::system_clock::now() + std::chrono::hours(1));
  }
  // The fallback text makes a line that does not open show up as a readable mismatch instead of an
  // exception.
  std::string open(const std::string& line) { return openSealedLogLine(line, key_).value_or("<unopenable>"); }
  fs::path defaultFile() const { return dir_.path() / "Tessoran" / "logs" / "debug.log.enc"; }

  test::TempDir dir_;
  std::optional<std::string> oldXdg_;
  std::vector<std::string> printed_;
  std::array<std::uint8_t, 32> key_{};
};

TEST_F(AppLogTest, WithoutASessionNothingIsPrintedOrTouched) {
  appLog("[Test] dropped");
  EXPECT_TRUE(printed_.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "Tessoran"));
}

TEST_F(AppLogTest, LinesAreStampedSealedAndAppendedToTheDefaultFile) {
  begin();
  appLog("[Test] first");
  appLog("[Test] first");
  auto lines = readLines(defaultFile());
  ASSERT_EQ(lines.size(), 2u);
  // The same text twice still gives different lines, because each is sealed under a fresh nonce.
  EXPECT_NE(lines[0], lines[1]);
  // The fraction may have three or six digits, so both .123Z and .123456Z match.
  const std::regex stamped(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?Z\] \[Test\] first$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(open(l), stamped)) << open(l);
  ASSERT_EQ(printed_.size(), 2u);
  // The hook receives the stamped text, exactly what is then sealed.
  EXPECT_EQ(printed_[0], open(lines[0]));
  EXPECT_EQ(fs::status(defaultFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  DebugLogSession::end();
  appLog("[Test] after the end");
  EXPECT_EQ(readLines(defaultFile()).size(), 2u);
}

TEST_F(AppLogTest, SessionFileWinsAndIsRecreatedWhenDeleted) {
  const fs::path file = dir_.file("session.log.enc");
  begin(file);
  appLog("[Test] one");
  fs::remove(file);
  // the file is looked at again at least every 32 lines
  for (int i = 0; i < 33; ++i) appLog("[Test] after " + std::to_string(i));
  auto lines = readLines(file);
  ASSERT_FALSE(lines.empty());
  // Only the last of the 33 lines (i = 32) is required to be in the new file; earlier ones may
  // precede the logger's next look at the path.
  EXPECT_NE(open(lines.back()).find("[Test] after 32"), std::string::npos);
  EXPECT_FALSE(fs::exists(defaultFile()));
}

TEST_F(AppLogTest, FileIsEmptiedOnlyWhenLargerThanTwoMebibytes) {
  const fs::path file = dir_.file("big.log.enc");
  begin(file);
  for (std::uintmax_t size : {kDebugLogResetBytes, kDebugLogResetBytes + 1}) {
    // Replaces the content, so the second pass starts from exactly 2,097,153 bytes and not from
    // what the first pass left.
    writeTextFile(file, std::string(size, 'x'));
    appLog("[Test] next");
    auto bytes = fs::file_size(file);
    if (size == kDebugLogResetBytes) {
      // The appended line takes the file past the limit, which shows that the size is judged
      // before the append.
      EXPECT_GT(bytes, kDebugLogResetBytes) << "exactly 2 MiB is kept";
    } else {
      auto lines = readLines(file);
      ASSERT_EQ(lines.size(), 1u) << "emptied before the append";
      EXPECT_NE(open(lines[0]).find("[Test] next"), std::string::npos);
    }
  }
}

TEST_F(AppLogTest, ConcurrentWritersNeverInterleave) {
  begin();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) appLog("[Worker" + std::to_string(t) + "] line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto lines = readLines(defaultFile());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds the next expected line number per worker. Lines of different workers may mix freely, but
  // within one worker they must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    // The match results point into this string, so it must outlive them. The pattern takes a
    // single digit for the worker, which limits the test to ten threads.
    std::string text = open(l);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\[Worker(\d)\] line (\d+)$)"))) << text;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "each writer's lines keep their order";
  }
}

TEST_F(AppLogTest, DebugLogFileResolvesCreatesAndCachesPerKind) {
  const fs::path expected = dir_.path() / "Tessoran" / "logs" / "debug.local.log.enc";
  EXPECT_EQ(debugLogFile(false, true), expected);
  EXPECT_FALSE(fs::exists(expected.parent_path())) << "nothing is made without create";
  auto local = debugLogFile(true, true);
  ASSERT_EQ(local, expected);
  EXPECT_TRUE(fs::exists(*local));
  EXPECT_EQ(fs::status(local->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(*local);
  // Asking without create returns the remembered path and leaves the deleted file missing.
  EXPECT_EQ(debugLogFile(false, true), local) << "cached";
  EXPECT_FALSE(fs::exists(*local));
  debugLogFile(true, true);
  EXPECT_TRUE(fs::exists(*local)) << "create makes a missing cached file again";
}

TEST_F(AppLogTest, WithoutAUserDataFolderThereIsNoFileAndNeverTheWorkingDirectory) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copied before HOME is overwritten, for the same reason as in SetUp.
  std::string savedHome = home ? home : "";
  ::setenv("HOME", "relative/home", 1);
  resetDebugLogFileCacheForTesting();
  EXPECT_EQ(debugLogFile(true), std::nullopt);
  // A relative HOME, if accepted, would have put the folder under the working directory, where
  // this looks.
  EXPECT_FALSE(fs::exists("relative"));
  ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(WriteTextFile, WriteReplacesAppendAdds) {
  test::TempDir dir;
  auto f = dir.file("t.txt");
  writeTextFile(f, "abc");
  writeTextFile(f, "de", WriteMode::append, true);
  EXPECT_EQ(fs::file_size(f), 5u);
  writeTextFile(f, "");
  EXPECT_EQ(fs::file_size(f), 0u);
  // The parent folder is not made on the way: a missing one is an error.
  EXPECT_THROW(writeTextFile(dir.file("missing/t.txt"), "x"), FileSystemException);
}

}  // namespace
}  // namespace kq
