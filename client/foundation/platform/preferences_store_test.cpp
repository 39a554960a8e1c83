/*
 * Runs the store against real files in temporary folders and mostly judges the result by opening a
 * second store on the same path, so that what is on disk counts and not what the first store
 * remembers. The hook in the atomic writer, called with the temporary's path, lets a test hold a
 * write, make it throw or kill the process in it. That hook is shared by the whole process, so a
 * test that sets it in its own process clears it again.
 */
#include "client/foundation/platform/preferences_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The files in the store's side folder, by name.
Strings sideFiles(const fs::path& folder) {
  // A missing folder sets `ec` and yields an empty list. Directory order is not fixed, so the
  // tests compare counts or an unchanged folder.
  Strings names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Runs `change` in a child that the atomic write hook kills wherever `killAt` says; true when the
// child died by SIGKILL.
bool killedDuring(const std::function<bool(const fs::path& temp)>& killAt, const std::function<void()>& change) {
  // The hook is set after the fork, so it exists in the child alone and the parent's writes run as
  // before. If it never fires, the child leaves by _exit(0), which skips the destructors and exit
  // handlers copied from the parent, and the result is false.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    detail::setAtomicWriteHookForTesting([&](const fs::path& temp) {
      if (killAt(temp)) ::raise(SIGKILL);
    });
    change();
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// 262144 + 100 = 262244 bytes, over the limit for a side file.
std::string large(char fill) { return std::string(PreferencesStore::kSideValueBytes + 100, fill); }

TEST(PreferencesStoreTest, ValuesSurviveReopenInKeyOrderWithPrivateMode) {
  test::TempDir dir;
  const auto file = dir.path() / "support" / "shared_preferences.json";  // folder made on first write
  {
    PreferencesStore store(file);
    store.load();  // no file yet: empty
    EXPECT_TRUE(store.keys().empty());
    EXPECT_TRUE(store.setString("zeta", "über"));
    // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
    // change the last digit.
    EXPECT_TRUE(store.setInt("alpha", -9007199254740993));
    EXPECT_TRUE(store.setBool("mid", true));
    EXPECT_TRUE(store.setStringList("list", {"a", "", "c"}));
    EXPECT_TRUE(store.setString("zeta", "again"));  // keeps its place
    EXPECT_TRUE(store.remove("mid"));
    EXPECT_TRUE(store.remove("never-there"));
  }
  PreferencesStore reopened(file);
  // "zeta" was set twice and keeps its first place; "mid" is gone and leaves no gap.
  EXPECT_EQ(reopened.keys(), (Strings{"zeta", "alpha", "list"}));
  EXPECT_EQ(reopened.getString("zeta"), "again");
  EXPECT_EQ(reopened.getInt("alpha"), -9007199254740993);
  EXPECT_EQ(reopened.getStringList("list"), (Strings{"a", "", "c"}));
  EXPECT_EQ(reopened.getBool("mid"), std::nullopt);
  EXPECT_FALSE(reopened.contains("mid"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PreferencesStoreTest, TypedReadOfAnotherTypeThrows) {
  test::TempDir dir;
  writeFileAtomic(dir.file("p.json"),
                  R"({"s":"x","i":5,"b":false,"l":["a"],"f":1.5,"big":18446744073709551615,"mixed":["a",1],"n":null})");
  PreferencesStore store(dir.file("p.json"));
  using Read = std::function<void()>;
  struct Case {
    const char* key;
    Read read;
  };
  const Case mismatches[] = {
      {"i", [&] { store.getString("i"); }},     {"s", [&] { store.getInt("s"); }},
      {"f", [&] { store.getInt("f"); }},        {"big", [&] { store.getInt("big"); }},
      {"i", [&] { store.getBool("i"); }},       {"s", [&] { store.getStringList("s"); }},
      {"mixed", [&] { store.getStringList("mixed"); }}, {"n", [&] { store.getString("n"); }},
      {"l", [&] { store.getString("l"); }},
  };
  // load() is not called, so the first of these reads also loads the file.
  for (const Case& c : mismatches) {
    SCOPED_TRACE(c.key);
    EXPECT_THROW(c.read(), PreferencesTypeException);
  }
  EXPECT_EQ(store.getString("s"), "x");
  EXPECT_EQ(store.getInt("i"), 5);
  EXPECT_EQ(store.getBool("b"), false);
  EXPECT_EQ(store.getStringList("l"), Strings{"a"});
}

TEST(PreferencesStoreTest, UnparsableFileIsReportedAndNeverOverwritten) {
  const std::string cases[] = {
      "",                                 // empty
      "\xEF\xBB\xBF{}",                   // byte-order mark before valid JSON
      "{\"a\":",                          // cut short
      "[1,2]",                            // not an object
      "{\"a\":\"\xC3\x28\"}",             // bad UTF-8
      "{\"secret\":\"sealed\"} trailing",  // garbage after the object
  };
  // Each case gets a folder and a store of its own, so one failed state cannot carry over into the
  // next.
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    test::TempDir dir;
    const auto file = dir.file("shared_preferences.json");
    writeFileAtomic(file, bytes);
    PreferencesStore store(file);
    try {
      store.load();
      FAIL() << "expected a format error";
    } catch (const PreferencesFormatException& e) {
      EXPECT_EQ(e.path(), file.string());
      EXPECT_EQ(std::string(e.what()).find("sealed"), std::string::npos);  // no content in the text
    }
    // The failed load makes both writes return false, even the removal of a key, and the byte
    // comparison below shows that the file was not touched.
    EXPECT_FALSE(store.setString("k", "v"));
    EXPECT_FALSE(store.remove("a"));
    // Reads rethrow the stored error instead of finding the key absent, so a caller can tell a
    // damaged store from an empty one.
    EXPECT_THROW(store.getString("k"), PreferencesFormatException);
    EXPECT_THROW(store.keys(), PreferencesFormatException);
    EXPECT_EQ(readFileBytes(file), bytes);

    // Once the damaged file is gone (moved aside), the store starts empty and writes again.
    std::filesystem::rename(file, dir.file("quarantined"));
    // An explicit load() is needed: the store stays failed, and its reads keep throwing, even with
    // the file gone.
    store.load();
    EXPECT_TRUE(store.setString("k", "v"));
    EXPECT_EQ(store.keys(), Strings{"k"});
  }
}

TEST(PreferencesStoreTest, CrashMidWriteLeavesTheLastCompleteFile) {
  test::TempDir dir;
  const auto file = dir.file("shared_preferences.json");
  PreferencesStore store(file);
  ASSERT_TRUE(store.setString("kept", "1"));
  // The child dies in its first write, before the new file is in place. It works on its own copy
  // of the store, so the parent's memory learns nothing of "lost".
  ASSERT_TRUE(killedDuring([](const fs::path&) { return true; }, [&] { store.setString("lost", "2"); }));
  // Without the reload the check below would only see the parent's memory and not what the crash
  // left on disk.
  store.reload();
  EXPECT_EQ(store.keys(), Strings{"kept"});
  EXPECT_TRUE(store.setString("next", "3"));
  EXPECT_EQ(PreferencesStore(file).keys(), (Strings{"kept", "next"}));
}

TEST(PreferencesStoreTest, ConcurrentWritersLoseNothing) {
  test::TempDir dir;
  PreferencesStore store(dir.file("p.json"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&store, t] {
      // The 4 threads write 10 different keys each. Had two writers started from the same state,
      // the later file would lack the other's key and fewer than 40 would be left.
      for (int i = 0; i < 10; ++i) store.setInt("t" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  for (auto& w : writers) w.join();
  PreferencesStore reopened(dir.file("p.json"));
  EXPECT_EQ(reopened.keys().size(), 40u);
  EXPECT_EQ(reopened.getInt("t3_9"), 9);
}

// A write flushed on a worker is held just before its file goes in place. Meanwhile the calling
// thread's readers are answered at once from the state before it, and a write started then on
// another thread waits its turn: had it gone ahead, the held, older file would land over it.
TEST(PreferencesStoreTest, AWorkerFlushKeepsNoReaderWaitingAndNeverLandsOverANewerWrite) {
  test::TempDir dir;
  const auto file = dir.file("p.json");
  PreferencesStore store(file);
  ASSERT_TRUE(store.setString("k", "oldest"));

  std::mutex m;
  std::condition_variable cv;
  // These flags, `writes` and `flushThread` are shared between the test, the worker and the later
  // writer, and are changed under `m`.
  bool held = false, readersDone = false, laterDone = false, readersKeptWaiting = false;
  std::thread::id flushThread;
  int writes = 0;
  detail::setAtomicWriteHookForTesting([&](const fs::path&) {
    std::unique_lock lock(m);
    // Set after "oldest" was written, the hook counts the worker's write as 0 and holds it; the
    // two writes of the later thread pass straight through.
    if (writes++ > 0) return;  // only the worker's write is held
    flushThread = std::this_thread::get_id();
    held = true;
    cv.notify_all();
    // Stays true only if five seconds pass without the readers finishing, so a reader blocked by
    // the flush fails the test instead of hanging it.
    readersKeptWaiting = !cv.wait_for(lock, 5s, [&] { return readersDone; });
    // This wait is expected to run out, since the later writer should be stuck on the write lock.
    // If it could overtake, it would finish within this time and the held "older" would then land
    // on top of "newest".
    cv.wait_for(lock, 300ms, [&] { return laterDone; });
  });
  QCoro::Task<bool> flushed = store.setString("k", "older", FlushOn::worker);
  {
    std::unique_lock lock(m);
    // The reads below mean something only once the worker is inside its write.
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return held; }));
  }
  EXPECT_EQ(store.getString("k"), "oldest");
  EXPECT_EQ(store.keys(), Strings{"k"});
  {
    std::lock_guard lock(m);
    readersDone = true;
  }
  cv.notify_all();
  std::thread later([&] {
    store.setString("k", "newest");
    store.setString("other", "kept");
    std::lock_guard lock(m);
    laterDone = true;
    cv.notify_all();
  });
  EXPECT_TRUE(test::waitFor(std::move(flushed)));
  later.join();
  // The hook refers to locals of this test, so it is cleared after both writers are done and
  // before those locals go.
  detail::setAtomicWriteHookForTesting(nullptr);

  EXPECT_NE(flushThread, std::this_thread::get_id());
  EXPECT_FALSE(readersKeptWaiting);
  EXPECT_EQ(store.getString("k"), "newest");
  PreferencesStore reopened(file);
  EXPECT_EQ(reopened.getString("k"), "newest");
  EXPECT_EQ(reopened.getString("other"), "kept");
}

// The worker's writes keep the calling thread's rules: on disk when they end, a refused change not
// kept.
TEST(PreferencesStoreTest, AWorkerFlushIsOnDiskWhenItEndsAndARefusedOneIsNotKept) {
  test::TempDir dir;
  const auto file = dir.file("p.json");
  PreferencesStore store(file);
  EXPECT_TRUE(test::waitFor(store.setString("k", "v", FlushOn::worker)));
  EXPECT_EQ(PreferencesStore(file).getString("k"), "v");
  // The byte 0xFF never occurs in UTF-8. The string is short, so it is dump() that throws on the
  // worker, and changeWriting turns that into false.
  EXPECT_FALSE(test::waitFor(store.setString("bad", std::string("\xff"), FlushOn::worker)));
  EXPECT_FALSE(store.contains("bad"));
  EXPECT_TRUE(test::waitFor(store.remove("k", FlushOn::worker)));
  EXPECT_EQ(PreferencesStore(file).keys(), Strings{});
}

TEST(PreferencesStoreTest, LargeValuesLiveInTheirOwnFileAndOtherChangesLeaveThemAlone) {
  test::TempDir dir;
  const auto file = dir.file("shared_preferences.json");
  const auto folder = dir.file("shared_preferences.values");
  {
    PreferencesStore store(file);
    ASSERT_TRUE(store.setString("record", large('a')));
    ASSERT_TRUE(store.setString("token", "t"));
    // The value has 262244 bytes, so a file this small can hold only the reference to it.
    EXPECT_LT(fs::file_size(file), 200u);  // the change of "token" wrote only the small file
    ASSERT_EQ(sideFiles(folder).size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((folder / sideFiles(folder)[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The stored reference is an object with a number in it, but to a typed read it is still a
    // string.
    EXPECT_THROW(store.getInt("record"), PreferencesTypeException);
  }
  PreferencesStore store(file);
  EXPECT_EQ(store.keys(), (Strings{"record", "token"}));
  EXPECT_EQ(store.getString("record"), large('a'));
  ASSERT_TRUE(store.setString("record", large('b')));  // replaced: the old file goes
  EXPECT_EQ(sideFiles(folder).size(), 1u);
  EXPECT_EQ(PreferencesStore(file).getString("record"), large('b'));
  ASSERT_TRUE(store.setString("record", "small"));  // back in the small file
  // Five bytes are under the limit, so the value moves into the JSON, and the side file it
  // replaces must go with the old reference.
  EXPECT_TRUE(sideFiles(folder).empty());
  EXPECT_EQ(PreferencesStore(file).getString("record"), "small");
  ASSERT_TRUE(store.setString("record", large('c')));
  ASSERT_TRUE(store.remove("record"));
  EXPECT_TRUE(sideFiles(folder).empty());
  EXPECT_FALSE(PreferencesStore(file).contains("record"));

  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The length sends the string to
  // setSideString, which checks it before making a name or a file.
  EXPECT_FALSE(store.setString("bad", large('d') + "\xC3\x28"));  // not UTF-8: refused before any write
  EXPECT_TRUE(sideFiles(folder).empty());
  EXPECT_FALSE(store.contains("bad"));
}

TEST(PreferencesStoreTest, ALargeValueWhoseReferenceIsNotWrittenLeavesTheOldValueAndNoFile) {
  test::TempDir dir;
  const auto file = dir.file("shared_preferences.json");
  const auto folder = dir.file("shared_preferences.values");
  PreferencesStore store(file);
  ASSERT_TRUE(store.setString("record", large('a')));
  const Strings before = sideFiles(folder);
  // The small file's write fails, or the process dies there, after the new side file is on disk.
  auto atReference = [folder](const fs::path& temp) { return temp.parent_path() != folder; };
  detail::setAtomicWriteHookForTesting([&](const fs::path& temp) {
    // Thrown inside the atomic write, this reaches changeWriting's handler; setSideString then
    // gets false and removes the side file it had just written.
    if (atReference(temp)) throw std::runtime_error("disk full");
  });
  EXPECT_FALSE(store.setString("record", large('b')));
  detail::setAtomicWriteHookForTesting({});
  EXPECT_EQ(store.getString("record"), large('a'));
  EXPECT_EQ(sideFiles(folder), before);

  // A killed process runs no handler, so unlike the failure above nothing cleans up the new side
  // file.
  ASSERT_TRUE(killedDuring(atReference, [&] { store.setString("record", large('b')); }));
  EXPECT_EQ(sideFiles(folder).size(), 2u);  // the crash left the unreferenced new file
  PreferencesStore restarted(file);
  // The constructor reads nothing, so this read does the load and its sweep. The folder must be
  // compared after it, not before.
  EXPECT_EQ(restarted.getString("record"), large('a'));
  EXPECT_EQ(sideFiles(folder), before);
}

TEST(PreferencesStoreTest, ADamagedSideFileReadsAsAbsentAndTheRestLoads) {
  // The two ways a reference can fail to match: no file at all, or 262243 bytes where the
  // reference says 262244.
  const std::function<void(const fs::path&)> damages[] = {
      [](const fs::path& side) { fs::remove(side); },
      [](const fs::path& side) { fs::resize_file(side, fs::file_size(side) - 1); },
  };
  for (const auto& damage : damages) {
    test::TempDir dir;
    const auto file = dir.file("shared_preferences.json");
    const auto folder = dir.file("shared_preferences.values");
    {
      PreferencesStore store(file);
      ASSERT_TRUE(store.setString("record", large('a')));
      ASSERT_TRUE(store.setString("token", "t"));
    }
    damage(folder / sideFiles(folder).at(0));
    PreferencesStore store(file);
    // The load itself must not throw: only the damaged key is lost, and "token" beside it still
    // reads.
    EXPECT_FALSE(store.contains("record"));
    EXPECT_EQ(store.getString("record"), std::nullopt);
    EXPECT_EQ(store.getString("token"), "t");
    // The key is not blocked by its damaged past: a new value gets a new side file and a new
    // reference.
    ASSERT_TRUE(store.setString("record", large('b')));
    EXPECT_EQ(PreferencesStore(file).getString("record"), large('b'));
  }
}

}  // namespace
}  // namespace kq
