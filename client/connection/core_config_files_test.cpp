#include "client/connection/core_config_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

// The temporary folder is shared with every user: a link named like ours is neither followed nor
// removed, and what it points at survives; our own files and folders go, other names stay.
TEST(StaleCoreConfigSweep, RemovesOnlyOurOwnEntriesAndFollowsNoLink) {
  test::TempDir temp;
  test::TempDir elsewhere;
  const fs::path dir = temp.path();
  write(dir / "dravi_cfg_1.json");
  fs::create_directories(dir / "dravi_cfg_dir" / "nested");
  write(dir / "dravi_cfg_dir" / "nested" / "config.json");
  write(dir / "keep_dravi_cfg_2.json");  // the prefix only later in the name
  write(dir / "other.json");

  write(elsewhere.path() / "victim.txt", "precious");
  fs::create_directories(elsewhere.path() / "victim_dir");
  write(elsewhere.path() / "victim_dir" / "inner.txt", "precious");
  fs::create_symlink(elsewhere.path() / "victim.txt", dir / "dravi_cfg_link_to_file");
  fs::create_directory_symlink(elsewhere.path() / "victim_dir", dir / "dravi_cfg_link_to_dir");
  // A link inside our own folder goes with the folder, its target stays.
  fs::create_symlink(elsewhere.path() / "victim.txt", dir / "dravi_cfg_dir" / "link");

  EXPECT_EQ(sweepStaleCoreConfigs(dir), 2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dravi_cfg_1.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dravi_cfg_dir")));
  EXPECT_TRUE(fs::exists(dir / "keep_dravi_cfg_2.json"));
  EXPECT_TRUE(fs::exists(dir / "other.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "dravi_cfg_link_to_file"));
  EXPECT_TRUE(fs::is_symlink(dir / "dravi_cfg_link_to_dir"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "victim.txt"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "victim_dir" / "inner.txt"));
}

// An entry of that name owned by another user stays (making one needs root).
TEST(StaleCoreConfigSweep, LeavesForeignEntriesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  test::TempDir temp;
  const fs::path dir = temp.path();
  write(dir / "dravi_cfg_foreign");
  fs::create_directory(dir / "dravi_cfg_foreign_dir");
  ASSERT_EQ(::chown((dir / "dravi_cfg_foreign").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "dravi_cfg_foreign_dir").c_str(), 65534, 65534), 0);
  write(dir / "dravi_cfg_ours");
  EXPECT_EQ(sweepStaleCoreConfigs(dir), 1);
  EXPECT_TRUE(fs::exists(dir / "dravi_cfg_foreign"));
  EXPECT_TRUE(fs::exists(dir / "dravi_cfg_foreign_dir"));
  EXPECT_FALSE(fs::exists(dir / "dravi_cfg_ours"));
}

TEST(StaleCoreConfigSweep, AFolderThatCannotBeListedEndsQuietly) {
  EXPECT_EQ(sweepStaleCoreConfigs("/nonexistent/kq/dir"), 0);
}

TEST(ToJsonString, TextsAreTrimmedAndOtherValuesEncoded) {
  using Json = nlohmann::ordered_json;
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), std::nullopt},
      {Json("  "), std::nullopt},
      {Json(" abc "), "abc"},
      {Json{{"b", 1}, {"a", "x"}}, R"({"b":1,"a":"x"})"},
      {Json::array({1, 2}), "[1,2]"},
      {Json(false), "false"},
      {Json(std::string("\xff\xfe")), "\xff\xfe"},  // a text is not encoded, so it is kept as it is
      {Json::array({std::string("\xff")}), std::nullopt},  // not UTF-8: cannot be encoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(toJsonString(c.value), c.expected);
  }
}

}  // namespace
}  // namespace kq
