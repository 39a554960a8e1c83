// The chat's account boundary over a real preferences file and folder: which keys an account
// change removes, the cache folder with everything below it, and a damaged preferences file that
// neither fails the change nor keeps the folder.
#include "client/support/cs_chat.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(CsChat, AnAccountChangeWipesTheChatKeysAndTheCacheFolder) {
  test::TempDir dir;
  PreferencesStore prefs(dir.file("shared_preferences.json"));
  struct Key {
    const char* name;
    bool removed;
  };
  const Key keys[] = {{"cs_last_session_uuid", true},  {"cs_last_session_uuid_x", true},
                      {"cs_last_session_uuid_0f3a", true}, {"cs_cache_owner", true},
                      {"cs_cache_owner2", false},         {"cs_last_session", false},
                      {"remember_email", false}};
  for (const Key& key : keys) ASSERT_TRUE(prefs.setString(key.name, "v"));
  writeFile(dir.path() / "cs_cache" / "0f3a" / "msgs_s1.json", "[]");
  writeFile(dir.path() / "cs_cache" / "img_s1_3", "bytes");
  writeFile(dir.path() / "cs_cache_other" / "keep", "x");

  CsChat chat(prefs, dir.path());
  test::waitFor(chat.resetForAccountChange());
  EXPECT_EQ(chat.accountGeneration(), 1);
  prefs.reload();
  for (const Key& key : keys) EXPECT_EQ(prefs.contains(key.name), !key.removed) << key.name;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cs_cache"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cs_cache_other" / "keep"));

  // Nothing left to wipe: the change still completes.
  test::waitFor(chat.resetForAccountChange());
  EXPECT_EQ(chat.accountGeneration(), 2);
}

TEST(CsChat, ADamagedPreferencesFileNeitherFailsTheChangeNorKeepsTheFolder) {
  test::TempDir dir;
  writeFile(dir.file("shared_preferences.json"), "{ damaged");
  writeFile(dir.path() / "cs_cache" / "msgs_s1.json", "[]");
  PreferencesStore prefs(dir.file("shared_preferences.json"));
  CsChat chat(prefs, dir.path());
  EXPECT_NO_THROW(test::waitFor(chat.resetForAccountChange()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cs_cache"));
  std::ifstream damaged(dir.file("shared_preferences.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(damaged), {}), "{ damaged");
}

}  // namespace
}  // namespace kq
