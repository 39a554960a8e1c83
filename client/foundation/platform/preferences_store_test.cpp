#include "client/foundation/platform/preferences_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using Strings = std::vector<std::string>;

TEST(PreferencesStoreTest, ValuesSurviveReopenInKeyOrderWithPrivateMode) {
  test::TempDir dir;
  const auto file = dir.path() / "support" / "shared_preferences.json";  // folder made on first write
  {
    PreferencesStore store(file);
    store.load();  // no file yet: empty
    EXPECT_TRUE(store.keys().empty());
    EXPECT_TRUE(store.setString("zeta", "über"));
    EXPECT_TRUE(store.setInt("alpha", -9007199254740993));
    EXPECT_TRUE(store.setBool("mid", true));
    EXPECT_TRUE(store.setStringList("list", {"a", "", "c"}));
    EXPECT_TRUE(store.setString("zeta", "again"));  // keeps its place
    EXPECT_TRUE(store.remove("mid"));
    EXPECT_TRUE(store.remove("never-there"));
  }
  PreferencesStore reopened(file);
  EXPECT_EQ(reopened.keys(), (Strings{"zeta", "alpha", "list"}));
  EXPECT_EQ(reopened.getString("zeta"), "again");
  EXPECT_EQ(reopened.getInt("alpha"), -9007199254740993);
  EXPECT_EQ(reopened.getStringList("list"), (Strings{"a", "", "c"}));
  EXPECT_EQ(reopened.getBool("mid"), std::nullopt);
  EXPECT_FALSE(reopened.contains("mid"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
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
    EXPECT_FALSE(store.setString("k", "v"));
    EXPECT_FALSE(store.remove("a"));
    EXPECT_THROW(store.getString("k"), PreferencesFormatException);
    EXPECT_THROW(store.keys(), PreferencesFormatException);
    EXPECT_EQ(readFileBytes(file), bytes);

    // Once the damaged file is gone (moved aside), the store starts empty and writes again.
    std::filesystem::rename(file, dir.file("quarantined"));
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
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::setAtomicWriteHookForTesting([](const std::filesystem::path&) { ::raise(SIGKILL); });
    store.setString("lost", "2");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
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
      for (int i = 0; i < 10; ++i) store.setInt("t" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  for (auto& w : writers) w.join();
  PreferencesStore reopened(dir.file("p.json"));
  EXPECT_EQ(reopened.keys().size(), 40u);
  EXPECT_EQ(reopened.getInt("t3_9"), 9);
}

}  // namespace
}  // namespace kq
