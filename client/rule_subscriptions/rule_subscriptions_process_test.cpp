// The routing rules pages in the real program, as a new user meets them: bramo on an X server of its
// own, signed in against the local test panel, opens Settings and its routing rules row; a rule
// source the panel knows is added by its URL (previewed first, then added) and one of the airport's
// default groups is switched off. Each step is checked where it lands: on the panel's own records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tools/test_support/shell_process.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::kCheckBox;
using test::kPushButton;
// The panel's only user: the one the shell signs in as.
constexpr int kUserId = 1;
const std::string kSourceUrl = "https://rules.panel.test/ads.list";

class RuleSubscriptionsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    shell_.panel().control("/rules/upstreams",
                           {{"url", kSourceUrl},
                            {"entries", Json::array({"ads.example.com", "tracker.example.net", "pixel.example.org"})},
                            {"recommended_default_action", "REJECT"}});
    shell_.addUser("trojan://rules-node-password@127.0.0.1:9?security=tls&sni=localhost&type=tcp#Rules%20Node\n");
  }

  Json panelRules() {
    return shell_.panel().controlGet("/rules/subscriptions?user_id=" + std::to_string(kUserId) +
                                     "&airport_id=" + shell_.panel().airportId());
  }
  void screenshot(const char* name) {
    ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / name));
  }

  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(RuleSubscriptionsProcessTest, ASubscriptionAddedByItsUrlAndADefaultGroupSwitchedOffReachThePanel) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Routing rules")));
  // A new user's page: the airport's default groups, all on, and nothing of the user's own.
  shell_.expectShown(kCheckBox, QStringLiteral("Enable 机场拦截"), {QStringLiteral("--checked"), QStringLiteral("yes")}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_new_user.png"));

  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Add Subscription")));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("URL"), kSourceUrl));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("Name"), "Ads"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Preview")));
  // The preview is the panel's reading of the source; nothing is added before the user confirms.
  shell_.expectShown(kPushButton, QStringLiteral("Add"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_preview.png"));
  EXPECT_TRUE(panelRules()["subscriptions"].empty()) << panelRules().dump();
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Add")));

  shell_.expectShown(kCheckBox, QStringLiteral("Ads"), {QStringLiteral("--checked"), QStringLiteral("yes")}, 30s);
  Json records = panelRules();
  ASSERT_EQ(records["subscriptions"].size(), 1u) << records.dump();
  EXPECT_EQ(records["subscriptions"][0]["url"], kSourceUrl);
  EXPECT_EQ(records["subscriptions"][0]["name"], "Ads");
  EXPECT_EQ(records["subscriptions"][0]["entries"].size(), 3u) << records.dump();

  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Enable 机场拦截"), kCheckBox));
  shell_.expectShown(kCheckBox, QStringLiteral("Enable 机场拦截"), {QStringLiteral("--checked"), QStringLiteral("no")}, 30s);
  ASSERT_TRUE(test::waitUntil([&] { return panelRules()["toggles"].value("airport_block", true) == false; }, 30s))
      << panelRules().dump();
  records = panelRules();
  EXPECT_EQ(records["toggles"].size(), 1u) << "only the switched group changed: " << records.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_list.png"));
}

}  // namespace
}  // namespace kq
