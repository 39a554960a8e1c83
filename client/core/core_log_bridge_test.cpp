// The core log bridge over a real log file: lines and carry-over across passes (also a character
// split between passes), the per-pass and backlog limits, restarts, and passes that give way.
#include "client/core/core_log_bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bridge's callbacks capture this object, so bridge is declared last and is destroyed before
// the clock and the captured lines they use. Time moves only through the fake clock; a pass runs
// when a test calls pass() or bridgeBacklog(), or through start() and stop().
struct Fixture {
  test::TempDir temp;
  test::FakeClock clock;
  fs::path file = temp.path() / "logs" / "zuvavoroz.log";
  bool active = true;
  std::uint64_t epoch = 1;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> inspect;
  std::unique_ptr<CoreLogBridge> bridge;

  Fixture() {
    CoreLogBridgeSetup setup;
    setup.clock = &clock;
    setup.sessionActive = [this] { return active; };
    setup.sessionEpoch = [this] { return epoch; };
    setup.inspectLine = [this](const std::string& line) {
      // Looked up at each line, so a test can swap the hook after the bridge is built.
      if (inspect) inspect(line);
    };
    setup.log = [this](std::string_view line) { lines.emplace_back(line); };
    bridge = std::make_unique<CoreLogBridge>(setup);
    bridge->setLogPath(file);
    fs::create_directories(file.parent_path());
  }
  void append(const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::app) << bytes; }
  void pass() { test::waitFor(bridge->bridgeBacklog()); }
  // Empties the list, so a check sees only what was logged since the one before.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(CoreLogBridgeTest, LinesAndCarryOverAcrossPasses) {
  // The rows share one file and one bridge, so their order matters: "a\nb" logs a and holds b
  // back, and the next row's "c\n" completes it to bc. Blank lines are dropped and padding is
  // trimmed. The lone \xFF is no valid UTF-8 and comes out as the replacement character
  // \xEF\xBF\xBD.
  const struct {
    std::string appended;
    std::vector<std::string> logged;
  } rows[] = {
      {"a\nb", {"[CoreText] a"}},
      {"c\n", {"[CoreText] bc"}},
      {"  \n\t\n  padded  \n", {"[CoreText] padded"}},
      // A three-byte character cut after its second byte is decoded whole in the next pass.
      {"x \xE4\xB8", {}},
      {"\xAD y\nz\n", {"[CoreText] x \xE4\xB8\xAD y", "[CoreText] z"}},
      {"bad \xFF byte\n", {"[CoreText] bad \xEF\xBF\xBD byte"}},
      {"", {}},
  };
  Fixture f;
  for (const auto& row : rows) {
    f.append(row.appended);
    f.pass();
    EXPECT_EQ(f.take(), row.logged) << row.appended;
  }
}

TEST(CoreLogBridgeTest, ALineLongerThanAPassGoesOutInPiecesOnCharacterBoundaries) {
  Fixture f;
  // 262,143 letters plus the first byte of the character make up the 262,144 bytes of one pass.
  // With no newline in sight the letters go out as a piece, and the single byte waits for its
  // other two.
  const std::string longRun(CoreLogBridge::kPassBytes - 1, 'a');
  // The pass ends inside the three-byte character.
  f.append(longRun + "\xE4\xB8\xAD end\n");
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] " + longRun});
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] \xE4\xB8\xAD end"});
}

TEST(CoreLogBridgeTest, PassLimitsAndTheBacklogCut) {
  // Exactly 4,194,304 bytes is still within the limit, so one ordinary pass reads 262,144 of them.
  // One byte more triggers the cut: 4,194,305 - 262,144 = 3,932,161 bytes are skipped, and the
  // kept tail is read in the same pass, which leaves the offset at the end of the file.
  const struct {
    std::uint64_t backlog;
    std::uint64_t offsetAfterPass;
    const char* cutLine;  // nullptr: no cut
  } rows[] = {
      {4'194'304, 262'144, nullptr},
      {4'194'305, 4'194'305, "[MirdCore] Core log bridge skipped oversized backlog (3932161 bytes)"},
      {100, 100, nullptr},
  };
  for (const auto& row : rows) {
    Fixture f;
    std::string line(99, 'q');
    line.push_back('\n');
    std::string bytes;
    while (bytes.size() < row.backlog) bytes += line;
    // Trims the last line, since the two large sizes are no multiple of the 100-byte line.
    bytes.resize(row.backlog);
    f.append(bytes);
    f.pass();
    EXPECT_EQ(f.bridge->readOffset(), row.offsetAfterPass) << row.backlog;
    bool cut = !f.lines.empty() && f.lines.front().rfind("[MirdCore]", 0) == 0;
    EXPECT_EQ(cut, row.cutLine != nullptr) << row.backlog;
    if (row.cutLine && cut) {
      EXPECT_EQ(f.lines.front(), row.cutLine);
    }
    // The next pass goes on from there.
    if (row.offsetAfterPass < row.backlog) {
      // Reached by the first row alone: the second pass ends at 524,288.
      f.pass();
      EXPECT_EQ(f.bridge->readOffset(), 2 * row.offsetAfterPass);
    }
  }
}

TEST(CoreLogBridgeTest, StartWithResetSkipsWhatIsThereAndAShorterFileIsReadAgain) {
  Fixture f;
  // Well over the backlog limit, yet no cut is reported, because the reset moves the offset
  // straight to the end of the file.
  f.append(std::string(10'000'000, 'o') + "\n");
  f.bridge->start(true);
  EXPECT_TRUE(f.bridge->timerRunning());
  EXPECT_EQ(f.bridge->readOffset(), 10'000'001u);
  f.append("new line\n");
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] new line"});

  // The offset stands at 10,000,010 while the file now grows to just 15 bytes. An offset beyond
  // the end means the file was replaced, so reading begins at its start.
  fs::resize_file(f.file, 0);
  f.append("after rotation\n");
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] after rotation"});
}

TEST(CoreLogBridgeTest, TimerTicksAndTheFinalPassOnStop) {
  Fixture f;
  f.bridge->start(false);
  f.append("tick\n");
  f.clock.advance(999ms);
  EXPECT_EQ(f.bridge->passCount(), 0u);
  f.clock.advance(1ms);
  // The count goes up when a pass starts, not when it ends, hence the separate wait before the
  // lines are checked.
  EXPECT_EQ(f.bridge->passCount(), 1u);
  ASSERT_TRUE(test::waitUntil([&] { return !f.bridge->passInFlight(); }));
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] tick"});

  f.append("last words\n");
  f.bridge->stop();
  EXPECT_FALSE(f.bridge->timerRunning());
  ASSERT_TRUE(test::waitUntil([&] { return !f.bridge->passInFlight(); }));
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] last words"});
  // A running timer would add five ticks here; the count of 2 is the one tick and the final pass.
  f.clock.advance(5s);
  EXPECT_EQ(f.bridge->passCount(), 2u);

  // Without a session nothing runs, not even the final pass.
  f.active = false;
  f.bridge->start(false);
  f.clock.advance(1s);
  f.bridge->stop();
  test::drainEvents();
  EXPECT_EQ(f.bridge->passCount(), 2u);
}

TEST(CoreLogBridgeTest, APassGivesWayToANewerOne) {
  Fixture f;
  f.append("one\ntwo\n");
  auto first = f.bridge->bridgeBacklog();
  // A pass of the same generation is already in flight, so this call neither reads nor counts.
  auto joined = f.bridge->bridgeBacklog();  // same bridge and session: returns at once
  EXPECT_EQ(f.bridge->passCount(), 1u);
  f.bridge->start(false);  // a new bridge generation: the next pass takes over
  auto newer = f.bridge->bridgeBacklog();
  EXPECT_EQ(f.bridge->passCount(), 2u);
  test::waitFor(std::move(joined));
  test::waitFor(std::move(first));
  test::waitFor(std::move(newer));
  // Two passes covered the same bytes, yet each line appears once: the older one must not log
  // after the newer one has taken over.
  EXPECT_EQ(f.take(), (std::vector<std::string>{"[CoreText] one", "[CoreText] two"}));
  EXPECT_FALSE(f.bridge->passInFlight());
}

TEST(CoreLogBridgeTest, EndingTheSessionStopsThePassBeforeItsNextLine) {
  Fixture f;
  f.append("first\nsecond\nthird\n");
  // The hook runs before its line is logged, so first still goes out; the session is looked at
  // again before second.
  f.inspect = [&](const std::string& line) {
    if (line == "first") f.active = false;
  };
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] first"});

  // A new session stops a pass of the old one; an error while handling a line ends the pass.
  f.active = true;
  f.append("fourth\n");
  f.inspect = [&](const std::string&) { throw std::runtime_error("guard failed"); };
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[MirdCore] Core log bridge read failed: guard failed"});
  // Each line changes the epoch, so the pass stops after fifth. The output starts there because
  // lines dropped by the two passes before are not read again.
  f.inspect = [&](const std::string&) { ++f.epoch; };
  f.append("fifth\nsixth\n");
  f.pass();
  EXPECT_EQ(f.take(), std::vector<std::string>{"[CoreText] fifth"});
}

}  // namespace
}  // namespace kq
