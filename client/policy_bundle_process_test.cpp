// A remote kill switch in the real program: bramo on an X server of its own, signed in against the
// local test panel, whose subscription names one vmess node on loopback, with the stand-in core
// trusting the panel's document key. Connected, the panel publishes an engaged global switch: the
// fetch after the connect stops the tunnel, no engine is left and the pause notice shows. Started
// again while the panel holds every bundle fetch, the notice shows at once and a connect is
// refused. Once the panel withdraws the switch with a clearing verdict, a restart connects and
// carries traffic. "Bundle Runtime Details" shows the engaged box, then not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::kLabel;
using test::kPushButton;

constexpr std::int64_t kTransfer = 64 * 1024;
constexpr const char* kFetch = "user.bundle_runtime_fetch";
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");
const QString kPaused = QStringLiteral("Service paused");
const QString kEngagedBox = QStringLiteral("Bundle kill switch ENGAGED");

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PolicyBundleProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    const test::StackPorts ports = test::freeStackPorts();
    httpPort_ = ports.http;
    socksPort_ = ports.socks;
    server_ = test::startVmessServer(ports.node);
    ASSERT_TRUE(server_->ready()) << server_->output();
    userId_ = shell_.addUser(test::vmessShareLink(ports.node) + "\n")["id"];
    shell_.writeStore({{"settings_local_http_port", httpPort_},
                       {"settings_local_socks_port", socksPort_},
                       {"settings_tunnel_mode", "proxy_only"}});
  }

  std::size_t fetches() { return test::entriesOfAction(shell_.panel(), kFetch).size(); }
  // Until the program asked the panel for its bundles more than `before` times.
  void expectFetchAfter(std::size_t before) {
    EXPECT_TRUE(test::waitUntil([&] { return fetches() > before; }, 30s)) << shell_.program().output().constData();
  }

  pid_t engineBelowProgram() {
    const auto below = test::descendantsOf(static_cast<pid_t>(shell_.program().process().processId()));
    const auto engine = std::find_if(below.begin(), below.end(), [](const auto& child) { return child.second == "xray"; });
    return engine == below.end() ? 0 : engine->first;
  }

  // Keys of the settings store changed, the rest kept; only while the program is stopped.
  void editStore(const json& values) {
    json store = json::parse(fileText(shell_.storeFile()));
    for (const auto& [key, value] : values.items()) store[key] = value;
    shell_.writeStore(store);
  }

  void shoot(const char* name) {
    ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / name));
  }

  // The settings tab (named `tab` in the program's language) and its "Bundle Runtime Details"
  // page, shown and photographed.
  void openDetails(const char* shot, const QString& tab = QStringLiteral("Settings")) {
    ASSERT_NO_FATAL_FAILURE(shell_.press(tab));
    ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Bundle Runtime Details")));
    shell_.expectShown(kLabel, QStringLiteral("Bundle Runtime Details"));
    ASSERT_NO_FATAL_FAILURE(shoot(shot));
  }

  zuv::testing::LoopbackHttpTarget target_;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  int httpPort_ = 0;
  int socksPort_ = 0;
  json userId_;
  // Last: the program ends before the node and the target do.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(PolicyBundleProcessTest, AnEngagedSwitchStopsTheTunnelAndHoldsAcrossRestartsUntilThePanelClearsIt) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  test::TestPanel& panel = shell_.panel();
  expectFetchAfter(0);  // the sign-in's own cycle found nothing

  panel.control("/bundles/publish",
                {{"user_id", userId_},
                 {"envelope",
                  {{"bundle_id", "ks-global"},
                   {"payload_kind", "kill_switch"},
                   {"payload", {{"switch_id", "ks-global"}, {"scope", "global"}, {"engaged", true},
                                {"reason_code", "ops_emergency"}, {"user_message", "Back soon"}}}}}});
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  // The fetch after the connect engages the switch: the tunnel goes down and the notice shows.
  shell_.expectShown(kLabel, kPaused, {}, 60s);
  shell_.expectShown(kPushButton, kStart, {}, 30s);
  EXPECT_TRUE(test::waitUntil([&] { return engineBelowProgram() == 0; }, 10s)) << "an engine is left";
  EXPECT_FALSE(zuv::testing::portAccepts(httpPort_));
  ASSERT_NO_FATAL_FAILURE(openDetails("policy_bundle_details_engaged.png"));
  shell_.expectShown(kLabel, kEngagedBox);

  // Started again with every fetch held, in each look: the journal shows the switch before the
  // panel answers, and a connect is refused.
  panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", kFetch}, {"times", nullptr}});
  const struct {
    const char* theme;
    const char* language;
    const char* name;
    QString settingsTab;
  } looks[] = {{"light", "en", "light", QStringLiteral("Settings")},
               {"dark", "en", "dark", QStringLiteral("Settings")},
               {"light", "ar", "arabic", QStringLiteral("الإعدادات")}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    program.stop();
    editStore({{"settings_theme", look.theme}, {"settings_language", look.language}});
    ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
    ASSERT_TRUE(program.waitForOutput("[ScreenProbe] shell shown", 30s)) << program.output().constData();
    shell_.expectShown(kLabel, kPaused, {}, 10s);
    ASSERT_NO_FATAL_FAILURE(shoot((std::string("policy_bundle_paused_") + look.name + ".png").c_str()));
    if (&look == &looks[0]) {
      ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
      // The recovery waits out its budget, then the held switch refuses the connect.
      EXPECT_FALSE(program.waitForOutput("[ScreenProbe] session mode=", 15s)) << program.output().constData();
      shell_.expectShown(kPushButton, kStart);
      EXPECT_EQ(engineBelowProgram(), 0);
    }
    ASSERT_NO_FATAL_FAILURE(
        openDetails((std::string("policy_bundle_details_engaged_") + look.name + ".png").c_str(), look.settingsTab));
    shell_.expectShown(kLabel, kEngagedBox);
  }
  // The panel withdraws the switch and says so: a restart clears it and a connect carries traffic.
  panel.control("/bundles/withdraw", {{"user_id", userId_}, {"bundle_id", "ks-global"}});
  panel.control("/bundles/verdict", {{"user_id", userId_}, {"engaged", false}});
  panel.control("/faults/clear");
  const std::size_t before = fetches();
  program.stop();
  editStore({{"settings_theme", "dark"}, {"settings_language", "en"}});
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  ASSERT_TRUE(program.waitForOutput("[ScreenProbe] shell shown", 30s)) << program.output().constData();
  expectFetchAfter(before);
  shell_.expectGone(kLabel, kPaused, 30s);
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
  zuv::testing::FetchOptions options;
  options.host = test::kStackTargetHost;
  EXPECT_EQ(zuv::testing::fetchViaHttpProxy(httpPort_, target_.port(), kTransfer, options), kTransfer);
  ASSERT_NO_FATAL_FAILURE(openDetails("policy_bundle_details_clear.png"));
  shell_.expectGone(kLabel, kEngagedBox);
}

}  // namespace
}  // namespace kq
