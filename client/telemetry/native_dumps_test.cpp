/*
 * Drives sealing, upload and age cleanup of native crash dumps against a real temporary folder,
 * with the key store, the panel and the clock replaced by fakes. The fixture wires one
 * CrashDumpEnc, one CrashReportService and one NativeDumps together; they share the `stored` map
 * as key store and the `sent` list as panel. A test writes dumps with a chosen age, runs a pass,
 * then checks which files are left, what was sent and what was logged. Two flags, `locked` and
 * `failUploads`, make the store or the panel fail in between.
 */
#include "client/telemetry/native_dumps.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters here: `dir`, `clock` and the fakes come before `enc`, `reports` and
// `dumps`, because the constructor calls environment(), which reads `dir`, and hands references to
// the earlier members to the later ones.
class NativeDumpsTest : public ::testing::Test {
 protected:
  NativeDumpsTest()
      : enc({[this](std::string key) -> QCoro::Task<std::optional<CrashDumpEnc::Bytes>> {
               // The flag is read on each call through `this`, so a test can lock or unlock the
               // store between two passes.
               if (locked) throw SecureStorageLockedException("locked");
               const auto it = stored.find(key);
               // A missing key is reported as nullopt and not as an error, which is what lets
               // CrashDumpEnc tell "no key yet" from "store locked".
               co_return it == stored.end() ? std::nullopt : std::optional(it->second);
             },
             [this](std::string key, CrashDumpEnc::Bytes bytes) -> QCoro::Task<void> {
               if (locked) throw SecureStorageLockedException("locked");
               stored[key] = std::move(bytes);
               // With no other co_await or co_return in the body, this line is what makes the
               // lambda a coroutine.
               co_return;
             }}),
        reports(environment(), clock),
        dumps([this] { return dumpDir(); }, enc, reports, clock) {}

  CrashReportEnvironment environment() {
    CrashReportEnvironment env;
    env.folder = dir.path() / "crash_logs";
    env.platform = "linux";
    env.deviceId = [] { return std::string("dev-1"); };
    // The report is passed through unchanged, so `sent` holds the very fields that the tests
    // compare.
    env.uploadParams = [](const json& report, const std::string&, const std::string&) { return report; };
    env.reportCrash = [this](json params) -> QCoro::Task<json> {
      // Throws before the push, so a failed upload leaves no entry in `sent`.
      if (failUploads) throw StateError("panel down");
      sent.push_back(params);
      co_return json::object();
    };
    return env;
  }

  fs::path dumpDir() const {
    fs::create_directories(dir.path() / "dravi_crash");
    return dir.path() / "dravi_crash";
  }

  // Ages are relative to the fake clock, not to real time. The time stamp has to be set after the
  // write, since writing the file sets its own modification time.
  fs::path writeDump(const std::string& name, const std::string& text, std::chrono::seconds age) {
    const auto file = dumpDir() / name;
    writeFileAtomic(file, text);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock.now() - age));
    return file;
  }

  void run() { test::waitFor(dumps.uploadNativeDumps()); }

  test::TempDir dir;
  test::FakeClock clock;
  std::map<std::string, CrashDumpEnc::Bytes> stored;
  bool locked = false;
  bool failUploads = false;
  std::vector<json> sent;
  CrashDumpEnc enc;
  CrashReportService reports;
  NativeDumps dumps;
};

// The settle time is 5 s: the dump of 2 s ago may still be in writing and stays plain, while the
// one of 10 s ago goes through the whole path in a single pass.
TEST_F(NativeDumpsTest, ASettledPlainDumpIsSealedUploadedAndDeleted) {
  const auto fresh = writeDump("signal-crash-200.txt", "SIGSEGV fresh", 2s);
  const auto settled = writeDump("signal-crash-100.txt", "SIGSEGV at 0x7f00 by jo@example.com in /home/jo/x", 10s);
  run();
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(settled));
  EXPECT_FALSE(fs::exists(dumpDir() / "signal-crash-100.enc"));
  ASSERT_EQ(sent.size(), 1u);
  const json& report = sent[0];
  EXPECT_EQ(report["crash_id"], "signal-crash-100");
  EXPECT_EQ(report["crash_type"], "native_signal");
  // Redaction replaces the mail address and the user's home path but keeps the fault address,
  // which is needed to read the crash.
  EXPECT_EQ(report["stack_trace"], "SIGSEGV at 0x7f00 by <EMAIL> in /Users/<USER>/x");
  EXPECT_EQ(report["error_message"], "Mird core native_signal captured by libdravicore");
  EXPECT_EQ(report["device_id"], "dev-1");
  // The report names the ".enc" file, because the plain dump was sealed before it was read for
  // upload.
  EXPECT_EQ(report["extra"], (json{{"source", "zedarizazoze"}, {"dump_file", "signal-crash-100.enc"}}));
  EXPECT_EQ(stored.at(CrashDumpEnc::kKeyName).size(), 32u);
}

// Seals by hand first, then runs one pass with the panel down and one with it up: the file has to
// outlive the failed upload and be sent exactly once.
TEST_F(NativeDumpsTest, SealedDumpsHoldNoPlainTextAndOpenWithTheKey) {
  const auto plain = writeDump("mird-panic-1.txt", "panic: secret stack", 10s);
  const auto sealed = test::waitFor(enc.encryptFile(plain));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, dumpDir() / "mird-panic-1.enc");
  EXPECT_FALSE(fs::exists(plain));
  const auto bytes = *readFileBytes(*sealed);
  // Sealing adds 28 bytes to the text, so these 19 characters give a file of 47 bytes.
  EXPECT_EQ(bytes.size(), 28u + std::string("panic: secret stack").size());
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_EQ(test::waitFor(enc.decryptFile(*sealed)), "panic: secret stack");
  failUploads = true;
  test::LogCapture log;
  run();
  EXPECT_TRUE(fs::exists(*sealed));
  EXPECT_EQ(log.count("[CrashReport] Mird crash upload failed, retaining: "), 1u);
  failUploads = false;
  run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["crash_type"], "native_mird_panic");
}

// Covers two kinds of damage. A file of exactly 28 bytes has room for the overhead but for no text
// and is refused by length; the other has a valid length but one flipped bit, so its
// authentication fails. Both are deleted, since another try could not open them either.
TEST_F(NativeDumpsTest, BrokenSealedDumpsAreDroppedWithoutAnUpload) {
  const auto shortDump = writeDump("signal-crash-1.enc", std::string(28, 'x'), 10s);
  auto good = *test::waitFor(enc.encryptFile(writeDump("signal-crash-2.txt", "dump text", 10s)));
  std::string bytes = *readFileBytes(good);
  bytes[14] ^= 1;  // inside the tag
  writeFileAtomic(good, bytes);
  test::LogCapture log;
  run();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(fs::exists(shortDump));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(log.count("too short to be a valid dump"), 1u);
  EXPECT_EQ(log.count("[CrashReport] Dropping undecryptable dump: "), 2u);
}

// The two other files are 30 days old, well past the 7-day limit, so only their names protect
// them: "core.log" lacks both prefix and ending, and "notes.enc" has the right ending but no dump
// prefix.
TEST_F(NativeDumpsTest, AnEmptyPlainDumpIsDeletedAndOtherFilesAreNeverTouched) {
  const auto empty = writeDump("mird-panic-3.txt", "", 10s);
  const auto other = writeDump("core.log", "not a dump", std::chrono::hours(24 * 30));
  const auto otherSealed = writeDump("notes.enc", "not a dump", std::chrono::hours(24 * 30));
  run();
  dumps.cleanupOld();
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(dumpDir() / "mird-panic-3.enc"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(otherSealed));
  EXPECT_TRUE(sent.empty());
}

// One byte short of the 32 needed. The returned key must equal the stored one, otherwise dumps
// sealed now could not be opened in a later run.
TEST_F(NativeDumpsTest, AKeyOfTheWrongLengthIsReplaced) {
  stored[CrashDumpEnc::kKeyName] = CrashDumpEnc::Bytes(31, 7);
  test::LogCapture log;
  const auto key = test::waitFor(enc.dumpKey());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(stored.at(CrashDumpEnc::kKeyName), key);
  EXPECT_EQ(log.count("[CrashDumpEnc] generated new crash-dump key"), 1u);
}

// A locked store is a passing state, unlike a damaged dump, so neither the sealed nor the plain
// file may be deleted. The log shows one failure for each: the plain one at sealing, the sealed
// one at opening.
TEST_F(NativeDumpsTest, ALockedStoreKeepsEveryDumpForALaterRun) {
  const auto sealed = *test::waitFor(enc.encryptFile(writeDump("signal-crash-1.txt", "first", 10s)));
  const auto plain = writeDump("signal-crash-2.txt", "second", 10s);
  // A second CrashDumpEnc stands for the next start of the program, which has to fetch the key
  // again. It gets no write function because the sealing above has already put a key into
  // `stored`.
  CrashDumpEnc fresh({[this](std::string key) -> QCoro::Task<std::optional<CrashDumpEnc::Bytes>> {
                        if (locked) throw SecureStorageLockedException("locked");
                        co_return std::optional(stored.at(key));
                      },
                      {}});
  NativeDumps nextRun([this] { return dumpDir(); }, fresh, reports, clock);
  locked = true;
  test::LogCapture log;
  test::waitFor(nextRun.uploadNativeDumps());
  EXPECT_TRUE(fs::exists(sealed));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_EQ(log.count("[CrashDumpEnc] encrypt failed for "), 1u);
  EXPECT_EQ(log.count("[CrashReport] Failed to process Mird crash "), 1u);
  EXPECT_TRUE(sent.empty());
  locked = false;
  test::waitFor(nextRun.uploadNativeDumps());
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(fs::is_empty(dumpDir()));
}

// Each of the two invalid bytes becomes its own U+FFFD, three bytes in UTF-8, so the text can be
// put into JSON.
TEST_F(NativeDumpsTest, ADumpThatIsNotUtf8IsReadWithReplacements) {
  writeDump("signal-crash-1.txt", "frame \xff\xfe end", 10s);
  run();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stack_trace"], "frame \xEF\xBF\xBD\xEF\xBF\xBD end");
}

// The limit is 168 hours: 169 is deleted and 144 is kept. The contents are not valid sealed dumps,
// so age and name alone decide.
TEST_F(NativeDumpsTest, CleanupDeletesDumpsOlderThanSevenDays) {
  const auto old = writeDump("signal-crash-1.enc", std::string(40, 'x'), std::chrono::hours(24 * 7 + 1));
  const auto recent = writeDump("signal-crash-2.enc", std::string(40, 'x'), std::chrono::hours(24 * 6));
  test::LogCapture log;
  dumps.cleanupOld();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_EQ(log.count("[CrashReport] Cleaned up old Mird dump: "), 1u);
}

}  // namespace
}  // namespace kq
