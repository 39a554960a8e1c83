/*
 * Exercises an encrypted error log whose lines are each sealed on their own under one 32-byte key
 * that is itself kept in the secure store. The fixture points the data folder into a temporary
 * directory, starts a store over a seeded preferences file, and builds a key loader and a journal
 * on that store. Tests then append through the journal and check three views against each other:
 * the decrypted tail, the raw file on disk, and the stored key or its sealed text. A fake clock
 * makes the expected timestamps exact. Journal files are also written by hand to reach rotation
 * limits, damaged lines and window edges.
 */
#include "client/secure_storage/error_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/iso_time.h"
#include "client/secure_storage/journal_key.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/secure_storage/storage_errors.h"
#include "client/secure_storage/storage_hooks.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::ScriptedMachine;
using test::StoreProcess;

// The preference that holds the journal key in sealed form. Tests use it to seed or compare the
// raw text, while storedKey() goes through the store and gives the opened bytes.
constexpr const char* kKeyPreference = "secure_security_error_journal_key";

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left empty, since the two states
  // can mean different things to the code that reads it.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the fixture passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Answers every value the write key does not open as "not ready", as a keyring that is still
// being read would.
class NotReadyFallback final : public UnsealingFallback {
 public:
  QCoro::Task<DecryptOutcome> openWithFallbackKeys(std::string, std::string) override {
    co_return DecryptOutcome{std::nullopt, "not_ready", {}};
  }
};

// A file that cannot be opened reads as an empty string, so a caller that needs the file to exist
// must check that separately.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole content and does not create parent folders, so tests that write before the
// first append create the logs folder themselves.
void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A final newline adds no empty last line: "a\nb\n" gives two entries. A carriage return stays
// part of its line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mask removes the file type bits but keeps setuid, setgid and sticky along with the
// permissions, so a comparison with 0700 also fails when one of those is set.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A sealed line under another key: well formed, but it never opens under the journal key.
std::string foreignLine(const std::string& text) { return sealLogLine(text, secureRandomBytes(32)); }

class ErrorJournalTest : public ::testing::Test {
 protected:
  // A started store with the given preferences, and a journal over it.
  void open(const ordered_json& seed = ordered_json::object(),
            const HardwareIdOutcome& smbios = ScriptedMachine::absent()) {
    // Seeding comes before the store is built, so that its start already sees these preferences.
    test::seedPreferences(prefsFile, seed);
    process = std::make_unique<StoreProcess>(prefsFile, clock, smbios);
    try {
      test::waitFor(process->store->ensureInitialized());
    } catch (const std::exception&) {
      // a locked start; the tests look at the mode
    }
    keys = std::make_unique<JournalKeyLoader>(*process->store);
    journal = std::make_unique<ErrorJournal>(*keys, clock);
  }

  // Runs the append to its end, so the test may read the file on the next line. An exception from
  // the append would fail the test here.
  void append(const std::string& tag, const std::string& message) { test::waitFor(journal->append(tag, message)); }
  std::string tail() { return test::waitFor(journal->readTail()); }
  std::optional<Bytes> storedKey() { return test::waitFor(process->store->readBytes(JournalKeyLoader::kStorageKey)); }
  std::optional<std::string> storedText() const { return test::storedText(prefsFile, kKeyPreference); }
  // Reads the clock at the moment of the call, so a test that advances the clock must take the
  // stamp after the advance and before the next one.
  std::string stamp() const { return "[" + formatIsoUtc(clock.now()) + "] "; }

  fs::path logs() const { return dir.path() / "data" / "Tessoran" / "logs"; }
  fs::path journalFile() const { return logs() / "error-journal.log.enc"; }
  fs::path rotatedFile() const { return logs() / "error-journal.log.enc.1"; }

  // Declaration order matters from here on: dataHome and prefsFile are computed from dir, and the
  // journal is destroyed before the key loader and the loader before the store it refers to.
  test::TempDir dir;
  ScopedEnv dataHome{"XDG_DATA_HOME", (dir.path() / "data").string()};
  fs::path prefsFile = dir.file("shared_preferences.json");
  test::FakeClock clock;
  std::unique_ptr<StoreProcess> process;
  std::unique_ptr<JournalKeyLoader> keys;
  std::unique_ptr<ErrorJournal> journal;
};

// ---- lines -----------------------------------------------------------------------------------------

TEST_F(ErrorJournalTest, LinesRoundTripAndEachOpensOnItsOwn) {
  open();
  append("proxy-restore", "step=1 failed");
  clock.advance(std::chrono::milliseconds(1250));
  // The clock now stands 1250 ms later, so this stamp ends in 00:00:01.250Z while the first line
  // keeps 00:00:00.000Z.
  const std::string second = stamp() + "[secure_storage.decrypt] key=device_id stage=primary";
  append("secure_storage.decrypt", "key=device_id stage=primary");
  append("entry-pool", "");

  // The tail joins lines with newlines but has none at its end, and an empty message still leaves
  // the space after the tag.
  const std::string expected = "[2026-01-01T00:00:00.000Z] [proxy-restore] step=1 failed\n" + second + "\n" + stamp() +
                               "[entry-pool] ";
  EXPECT_EQ(tail(), expected);

  // Every line of the file opens alone under the stored key; nothing is in clear.
  const auto key = storedKey();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  const std::string raw = readFile(journalFile());
  EXPECT_EQ(raw.find("proxy-restore"), std::string::npos);
  EXPECT_EQ(raw.back(), '\n');
  const auto lines = linesOf(raw);
  const auto wanted = linesOf(expected);
  ASSERT_EQ(lines.size(), wanted.size());
  // Opening each line separately shows that no line depends on the one before it, which is what
  // lets rotation and the tail cut the file at line ends.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(openSealedLogLine(lines[i], *key), wanted[i]) << i;
}

TEST_F(ErrorJournalTest, FirstAppendMakesAPrivateFolderAndFileOutsideTheWorkingFolder) {
  const fs::path cwd = dir.path() / "cwd";
  fs::create_directory(cwd);
  const fs::path before = fs::current_path();
  // The process moves into an empty folder so that a file created through a relative path would
  // show up there. The old folder is restored before the checks, so a failed check cannot leave
  // later tests in the temporary one.
  fs::current_path(cwd);
  open();
  append("proxy-inject", "failed");
  fs::current_path(before);

  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_EQ(modeOf(dir.path() / "data" / "Tessoran"), 0700u);
  EXPECT_EQ(modeOf(logs()), 0700u);
  EXPECT_EQ(modeOf(journalFile()), 0600u);
  EXPECT_EQ(journal->resolveFile(false), journalFile());

  // A journal file removed while the app runs is made again, private, by the next append.
  fs::remove_all(logs());
  // The earlier line went with the folder, so exactly one line is left to read, and the modes are
  // checked again because both the folder and the file are new.
  append("proxy-inject", "again");
  EXPECT_EQ(modeOf(logs()), 0700u);
  EXPECT_EQ(modeOf(journalFile()), 0600u);
  EXPECT_EQ(linesOf(tail()).size(), 1u);
}

TEST_F(ErrorJournalTest, LinesThatDoNotOpenAreSkippedAndTheRestRead) {
  open();
  append("a", "first");
  append("b", "second");
  append("c", "third");
  auto lines = linesOf(readFile(journalFile()));
  ASSERT_EQ(lines.size(), 3u);
  std::string damaged = lines[1];
  // Picks a letter different from the present one, so the line is certain to change whatever the
  // random sealing produced.
  damaged[damaged.size() - 5] = damaged[damaged.size() - 5] == 'A' ? 'B' : 'A';
  // Only the first and the last line can open. The first ends in a carriage return and the last
  // has spaces around it, so this also shows that surrounding whitespace is tolerated. Between
  // them stand a changed line, an empty one, a blank one, one cut to 40 characters, one under
  // another key and one that was not sealed.
  const std::string text = lines[0] + "\r\n" + damaged + "\n\n   \n" + lines[1].substr(0, 40) + "\n" +
                           foreignLine("[x] [y] other key") + "\nnot a sealed line\n  " + lines[2] + "  \n";
  writeFile(journalFile(), text);

  const std::string out = tail();
  EXPECT_EQ(linesOf(out).size(), 2u) << out;
  EXPECT_NE(out.find("[a] first"), std::string::npos);
  EXPECT_NE(out.find("[c] third"), std::string::npos);
  EXPECT_EQ(out.find("second"), std::string::npos);
}

// ---- rotation and the tail -------------------------------------------------------------------------

TEST_F(ErrorJournalTest, RotatesOnlyAboveOneMebibyteReplacingTheOlderRotatedFile) {
  // The two sizes sit on both sides of the limit. The size is judged before the new line is added:
  // at exactly the limit the append goes into the same file, although the result is then larger
  // than the limit.
  const struct {
    std::uintmax_t size;
    bool rotates;
  } rows[] = {{ErrorJournal::kRotateAboveBytes, false}, {ErrorJournal::kRotateAboveBytes + 1, true}};
  open();
  for (const auto& row : rows) {
    fs::create_directories(logs());
    // One byte is left for the newline, so the file has exactly row.size bytes and counts as a
    // single line. After the append there is one line if it rotated and two if it did not.
    const std::string old(row.size - 1, 'x');
    writeFile(journalFile(), old + "\n");
    writeFile(rotatedFile(), "older rotated\n");
    append("entry-lanes", "size=" + std::to_string(row.size));

    const auto lines = linesOf(readFile(journalFile()));
    if (row.rotates) {
      EXPECT_EQ(readFile(rotatedFile()), old + "\n") << row.size;
      EXPECT_EQ(lines.size(), 1u) << row.size;
    } else {
      EXPECT_EQ(readFile(rotatedFile()), "older rotated\n") << row.size;
      EXPECT_EQ(lines.size(), 2u) << row.size;
    }
    EXPECT_EQ(openSealedLogLine(lines.back(), *storedKey()), stamp() + "[entry-lanes] size=" + std::to_string(row.size))
        << row.size;
  }
}

TEST_F(ErrorJournalTest, FailedRotationEmptiesTheJournalInstead) {
  open();
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
  // removed as an empty one.
  fs::create_directories(rotatedFile() / "in-the-way");  // a folder that cannot be removed or replaced
  writeFile(journalFile(), std::string(ErrorJournal::kRotateAboveBytes + 10, 'x'));
  append("proxy-refresh", "failed");

  EXPECT_TRUE(fs::is_directory(rotatedFile()));
  // The oversized content is given up and only the new line remains, so the file stays bounded
  // even when rotation is impossible.
  EXPECT_EQ(linesOf(readFile(journalFile())).size(), 1u);
  EXPECT_EQ(tail(), stamp() + "[proxy-refresh] failed");
}

TEST_F(ErrorJournalTest, TailTakesTheNewest128KiBAcrossTheRotatedFile) {
  open();
  const SharedKey key = test::waitFor(journal->loadKey());
  ASSERT_TRUE(key);
  fs::create_directories(logs());
  // Lines of one length, so the window's start is known: a line is in the tail when it starts
  // after the window's first byte (a line that the window cuts into, or starts exactly at, is
  // dropped with the cut).
  auto sealedLines = [&](const std::string& name, int count) {
    std::vector<std::string> plain, sealed;
    for (int i = 0; i < count; ++i) {
      char text[64];
      std::snprintf(text, sizeof text, "[t] [%s] line %05d", name.c_str(), i);
      plain.emplace_back(text);
      sealed.push_back(sealLogLine(text, *key) + "\n");
    }
    return std::pair(plain, sealed);
  };
  struct Row {
    int rotatedLines, journalLines;
    bool windowStartsAtALine;  // a line that is not cut but starts the window is dropped too
  };
  // The first two rows let the window reach back into the rotated file, the third has a long
  // journal after a short rotated file, and the fourth is small enough that nothing is cut.
  for (const Row row : {Row{3000, 40, false}, Row{3000, 40, true}, Row{10, 3000, false}, Row{3, 5, false}}) {
    const auto [rotatedPlain, rotatedSealed] = sealedLines("old", row.rotatedLines);
    const auto [journalPlain, journalSealed] = sealedLines("new", row.journalLines);
    const std::size_t width = rotatedSealed[0].size();
    std::string rotated, current;
    for (const auto& s : rotatedSealed) rotated += s;
    for (const auto& s : journalSealed) current += s;
    if (row.windowStartsAtALine) {
      const auto w = static_cast<std::int64_t>(width);
      // Chooses a filler size that puts the window's start on a line boundary of the rotated file.
      // The remainder can be negative, so the width is added before the second modulo: with width
      // 100 and a difference of -250 the remainder is -50 and the filler is 50 bytes.
      std::int64_t fill = ((std::int64_t(ErrorJournal::kTailBytes) - std::int64_t(rotated.size()) -
                            std::int64_t(current.size())) % w + w) % w;
      // The filler needs at least one '#' and a newline. Adding a whole width keeps the alignment.
      if (fill < 2) fill += w;
      current = std::string(static_cast<std::size_t>(fill - 1), '#') + "\n" + current;  // a line that never opens
    }
    writeFile(rotatedFile(), rotated);
    writeFile(journalFile(), current);

    std::vector<std::string> expected;
    // Works out the surviving lines from offsets alone. With width 100, size 1000 and window 250
    // the start is 750, so the lines at 800 and 900 stay. With window 300 the start is 700, and
    // the line at exactly 700 is dropped too. A file that fits has start 0 and keeps everything.
    auto keep = [&](const std::vector<std::string>& plain, std::uintmax_t size, std::uintmax_t window) {
      const std::uintmax_t start = size > window ? size - window : 0;
      for (std::size_t i = 0; i < plain.size(); ++i)
        if (start == 0 || i * width > start) expected.push_back(plain[i]);
    };
    // The rotated file gets only what the journal leaves of the window, and its lines come first
    // because they are older.
    if (current.size() < ErrorJournal::kTailBytes)
      keep(rotatedPlain, rotated.size(), ErrorJournal::kTailBytes - current.size());
    keep(journalPlain, current.size(), ErrorJournal::kTailBytes);

    const auto got = linesOf(tail());
    EXPECT_EQ(got, expected) << row.rotatedLines << "+" << row.journalLines << " aligned=" << row.windowStartsAtALine;
    EXPECT_GT(got.size(), 0u);
  }
}

// ---- the key ---------------------------------------------------------------------------------------

TEST_F(ErrorJournalTest, ConcurrentFirstUsesShareOneMintedKey) {
  open();
  // While another write holds the store, the first use's key write waits, so all three uses are
  // in their key load at once.
  auto busy = test::waitFor(process->store->lock().lock());
  // These tasks start running when they are called, not when they are awaited, so all three are
  // under way before the lock is released.
  auto first = journal->append("a", "one");
  auto second = journal->append("b", "two");
  auto outbox = keys->load();  // the operational error outbox's own first use
  test::drainEvents();
  busy.unlock();
  test::waitFor(std::move(first));
  test::waitFor(std::move(second));
  const SharedKey outboxKey = test::waitFor(std::move(outbox));

  const auto stored = storedKey();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*outboxKey, *stored);
  // Had each use minted its own key, the line sealed under the losing one would not open here.
  for (const auto& line : linesOf(readFile(journalFile()))) EXPECT_TRUE(openSealedLogLine(line, *stored)) << line;
  EXPECT_EQ(linesOf(tail()).size(), 2u);
}

TEST_F(ErrorJournalTest, LockedStoreAppendsNothingAndMintsNothing) {
  // The seeded flag together with an absent hardware id makes the store start locked; the
  // assertion below confirms that before anything else is judged.
  open({{"storage_meta_v1_udid_expected", "1"}}, ScriptedMachine::absent());
  ASSERT_EQ(process->store->mode(), StorageKeyMode::locked);
  // The append ends without throwing although the key cannot be loaded, while a direct load of the
  // key reports the error.
  append("proxy-inject", "failed");
  EXPECT_EQ(tail(), "");
  EXPECT_THROW(test::waitFor(keys->load()), DeviceIdentityUnavailable);
  EXPECT_FALSE(storedText());
  EXPECT_FALSE(fs::exists(journalFile()));
}

TEST_F(ErrorJournalTest, AKeyThatDoesNotOpenForAPassingReasonIsKeptNotReplaced) {
  // Has the shape of a sealed value but consists of random bytes, so no key opens it.
  const std::string unopened = "ENCv3:" + base64Encode(secureRandomBytes(60));
  open({{kKeyPreference, unopened}});
  process->store->setUnsealingFallback(std::make_unique<NotReadyFallback>());

  // This line is lost for good: it is neither written in clear nor held back for a later append.
  append("a", "lost");
  EXPECT_THROW(test::waitFor(keys->load()), StateError);
  EXPECT_EQ(storedText(), unopened);
  EXPECT_FALSE(fs::exists(journalFile()));

  // Once the store can tell that the value really does not open, it is replaced, and the journal,
  // which cached no failure, writes again.
  process->store->setUnsealingFallback(std::make_unique<NoFallbackKeys>());
  append("b", "written");
  EXPECT_NE(storedText(), unopened);
  EXPECT_EQ(storedKey()->size(), 32u);
  EXPECT_EQ(tail(), stamp() + "[b] written");
}

TEST_F(ErrorJournalTest, UnusableStoredKeysAreReplacedAndAGoodOneKept) {
  struct Row {
    // A stored key is usable only if it is base64 of exactly 32 bytes. The good row uses a fixed
    // byte pattern, so a kept key can be told from a minted one.
    const char* name;
    std::optional<std::string> text;  // what the store holds, before sealing; none: nothing
    bool remints;
  };
  const Row rows[] = {
      {"absent", std::nullopt, true},
      {"16 bytes", base64Encode(Bytes(16, 7)), true},
      {"33 bytes", base64Encode(Bytes(33, 7)), true},
      {"not base64", "not base64!", true},
      {"32 bytes", base64Encode(Bytes(32, 7)), false},
  };
  for (const Row& row : rows) {
    fs::remove(prefsFile);
    open();
    // Written before the first append, because that is when the journal loads its key.
    if (row.text) test::waitFor(process->store->write(JournalKeyLoader::kStorageKey, *row.text));
    append("a", "line");
    const auto key = storedKey();
    ASSERT_TRUE(key) << row.name;
    EXPECT_EQ(key->size(), 32u) << row.name;
    EXPECT_EQ(*key == Bytes(32, 7), !row.remints) << row.name;
    EXPECT_EQ(openSealedLogLine(linesOf(readFile(journalFile())).back(), *key), stamp() + "[a] line") << row.name;
    // The next row uses another key, which could not open the lines left by this one.
    fs::remove_all(logs());
  }

  // A value sealed under keys this store no longer has is replaced too.
  fs::remove(prefsFile);
  const std::string foreign = "ENCv3:" + base64Encode(secureRandomBytes(60));
  open({{kKeyPreference, foreign}});
  append("a", "line");
  EXPECT_NE(storedText(), foreign);
  EXPECT_EQ(tail(), stamp() + "[a] line");
}

// ---- the log ---------------------------------------------------------------------------------------

TEST_F(ErrorJournalTest, LogLinesCarryNoKeyAndNoJournalText) {
  std::vector<std::string> printed;
  // The sink refers to the local vector, so it is taken out again before the test ends.
  setDebugPrint([&](std::string_view line) { printed.emplace_back(line); });
  std::array<std::uint8_t, 32> sessionKey{};
  sessionKey.fill(3);
  DebugLogSession::begin(sessionKey, dir.file("debug.log.enc"), DebugLogSessionType::localDiagnostic,
                         std::chrono::system_clock::now() + std::chrono::hours(1));

  open({{kKeyPreference, "ENCv3:" + base64Encode(secureRandomBytes(60))}});  // minted over an unopenable one
  append("auth-context-tag", "password=hunter2 token=abc");
  const std::string text = tail();
  const auto key = storedKey();
  DebugLogSession::end();
  setDebugPrint({});

  ASSERT_TRUE(key);
  // Proves that the text really reached the journal; otherwise its absence from the log would show
  // nothing.
  ASSERT_NE(text.find("hunter2"), std::string::npos);
  const std::string secrets[] = {base64Encode(*key), base64UrlEncode(*key), hexEncode(*key), "hunter2",
                                 "auth-context-tag"};
  bool minted = false;
  for (const auto& line : printed) {
    minted = minted || line.find("[ErrorJournal] journal key minted") != std::string::npos;
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Shows that the sink did capture the minting, the moment at which the key would be most likely
  // to appear in a log line.
  EXPECT_TRUE(minted);
}

}  // namespace
}  // namespace kq
