// The registration survives a crash: a child registering the device is killed right after each
// durable write of its preferences file, then started again. The restart registers again, the
// panel keeps one row for the device and the registered-at marker stays.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

const std::string kDevice = "0123456789abcdef0123456789abcdef";

class DeviceRegistrationCrash : public testing::Test {
 protected:
  // A fresh panel account with a session open on the device, not yet registered.
  void seed() {
    panel.control("/reset");
    user = std::to_string(panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret"}})["id"].get<int>());
    token = panel.control("/sessions/open", {{"user_id", std::stoi(user)}, {"device_id", kDevice}})["token"];
  }
  test::ChildRun run(const test::TempDir& dir, int killAt) {
    return test::runChild({KQ_DEVICE_REGISTRATION_CRASH_CHILD, (panel.stateDir() / "settings.json").string(),
                           dir.path().string(), kDevice, user, token, std::to_string(killAt)},
                          dir.file("out"));
  }
  static std::string field(const std::string& out, const std::string& name) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(name + "=(\\S+)")) ? std::string(m[1]) : std::string();
  }

  test::TestPanel panel;
  std::string user;
  std::string token;
};

TEST_F(DeviceRegistrationCrash, ARestartRegistersAgainAndThePanelKeepsOneRow) {
  int clean = 0;
  {
    test::TempDir dir;
    seed();
    const auto first = run(dir, 0);
    ASSERT_TRUE(first.succeeded()) << first.out;
    EXPECT_EQ(field(first.out, "registered"), "1");
    EXPECT_EQ(field(first.out, "rows"), "1");
    EXPECT_EQ(field(first.out, "marker_before"), "");
    EXPECT_NE(field(first.out, "marker"), "");
    clean = std::stoi(field(first.out, "writes"));
  }
  ASSERT_GT(clean, 0);
  for (int killAt = 1; killAt <= clean; ++killAt) {
    SCOPED_TRACE("killed after write " + std::to_string(killAt));
    test::TempDir dir;
    seed();
    const auto killed = run(dir, killAt);
    ASSERT_TRUE(killed.killed()) << killed.out;
    const auto again = run(dir, 0);
    ASSERT_TRUE(again.succeeded()) << again.out;
    EXPECT_EQ(field(again.out, "registered"), "1");
    EXPECT_EQ(field(again.out, "rows"), "1");
    const std::string before = field(again.out, "marker_before");
    EXPECT_NE(field(again.out, "marker"), "");
    // A marker the killed start wrote stays; registering again may only move it on.
    EXPECT_GE(field(again.out, "marker"), before);
  }
}

}  // namespace
}  // namespace kq
