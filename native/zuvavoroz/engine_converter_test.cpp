// The converter's runs against a stand-in engine program: a script that notes each start (its pid)
// and then converts like the engine's "convert pb", to an empty configuration.
#include "native/zuvavoroz/engine_converter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tools/test_support/temp_dir.h"

namespace zuv {
namespace {

using namespace std::chrono_literals;

class EngineConverterRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(program_) << "#!/bin/sh\n"
                               "echo $$ >> \"$KQ_STARTS\"\n"
                               "if [ -e \"$KQ_DIE_ONCE\" ]; then rm \"$KQ_DIE_ONCE\"; exit 3; fi\n"
                               "while read -r line; do :; done\n"
                               ": > \"$4\"\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  EngineConverter converter() {
    Environment environment = environmentWithout({});
    environment.emplace_back("KQ_STARTS", starts_.string());
    environment.emplace_back("KQ_DIE_ONCE", dieOnce_.string());
    return EngineConverter(program_.string(), environment);
  }

  // The pids of the runs started so far, once there are `count` of them (up to 5 s).
  std::vector<std::string> startsOnceThereAre(size_t count) const {
    std::vector<std::string> pids;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      pids.clear();
      std::ifstream in(starts_);
      for (std::string line; std::getline(in, line);) pids.push_back(line);
      if (pids.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return pids;
  }

  kq::test::TempDir dir_;
  std::filesystem::path program_ = dir_.file("engine");
  std::filesystem::path starts_ = dir_.file("starts");
  std::filesystem::path dieOnce_ = dir_.file("die-once");
};

// The engine program takes far longer to start than to convert, so a change must not wait for it.
TEST_F(EngineConverterRuns, EachRunIsStartedBeforeItsConfigurationIsKnown) {
  EngineConverter converter = this->converter();
  EXPECT_EQ(startsOnceThereAre(1).size(), 1u);
  ConvertedConfig converted = converter.convert({{"outbounds", nlohmann::ordered_json::array()}}, {});
  EXPECT_TRUE(converted.outbounds.empty());
  EXPECT_EQ(startsOnceThereAre(2).size(), 2u);
  converter.convert({{"outbounds", nlohmann::ordered_json::array()}}, {});
  EXPECT_EQ(startsOnceThereAre(3).size(), 3u);
}

TEST_F(EngineConverterRuns, ARunThatEndedWhileItWaitedIsReplacedNotBlamedOnTheConfiguration) {
  std::ofstream(dieOnce_).put('x');
  EngineConverter converter = this->converter();
  std::vector<std::string> pids = startsOnceThereAre(1);
  ASSERT_EQ(pids.size(), 1u);
  // Gone from /proc once reaped.
  for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + pids[0]); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_NO_THROW(converter.convert({{"outbounds", nlohmann::ordered_json::array()}}, {}));
}

}  // namespace
}  // namespace zuv
