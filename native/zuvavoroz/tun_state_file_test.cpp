/*
 * Exercises the state file on real files in a temporary folder: a round trip through save, load
 * and remove, then records that load must refuse, then a save with nowhere to go.
 */
#include "native/zuvavoroz/tun_state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zuv {
namespace {

namespace fs = std::filesystem;

class TunStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap from sharing a folder.
    folder_ = fs::temp_directory_path() / ("kq-tun-state-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(TunStateFileTest, WhatIsSavedLoadsBackWholeAndNoPartialFileStays) {
  TunStateFile file((folder_ / "tun_routes.json").string());
  // No file yet, which counts as an empty record and not as an error.
  EXPECT_TRUE(file.load().empty());
  std::vector<TunObject> objects = {{"-4", "link", {"dev", "zuvtun0"}},
                                    {"-6", "rule", {"not", "fwmark", "7397", "lookup", "7397", "priority", "7397"}}};
  file.save(objects);
  EXPECT_EQ(file.load(), objects);
  EXPECT_EQ(objects[1].deleteArgs(), (std::vector<std::string>{"-6", "rule", "del", "not", "fwmark", "7397", "lookup", "7397",
                                                               "priority", "7397"}));
  EXPECT_FALSE(fs::exists(folder_ / "tun_routes.json.partial"));
  file.remove();
  EXPECT_TRUE(file.load().empty());
}

TEST_F(TunStateFileTest, ARecordItCannotReadIsRefusedRatherThanGuessed) {
  // In order: cut-off JSON, objects that is no array, an entry without operands, a kind outside
  // the four, and a family other than -4 or -6.
  const char* bad[] = {"{", R"({"objects":{}})", R"({"objects":[{"family":"-4","object":"link"}]})",
                       R"({"objects":[{"family":"-4","object":"qdisc","operands":["dev","eth0"]}]})",
                       R"({"objects":[{"family":"inet","object":"route","operands":["default"]}]})"};
  for (const char* text : bad) {
    std::ofstream(folder_ / "tun_routes.json") << text;
    EXPECT_THROW(TunStateFile((folder_ / "tun_routes.json").string()).load(), TunStateError) << text;
  }
}

TEST_F(TunStateFileTest, ASaveThatCannotBeMadeDurableThrows) {
  // Nobody creates the folder "missing", so the write must fail, and as a TunStateError.
  TunStateFile file((folder_ / "missing" / "tun_routes.json").string());
  EXPECT_THROW(file.save({{"-4", "link", {"dev", "zuvtun0"}}}), TunStateError);
}

}  // namespace
}  // namespace zuv
