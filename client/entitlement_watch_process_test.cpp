// The entitlement watch in the real program, as a new user meets it: bramo on an X server of its
// own, signed in against the local test panel and connected in proxy-only mode to a loopback vmess
// node of the panel's subscription. The panel's control expires the account; within the long poll
// the panel holds, the tunnel goes down (no engine and no listener left below bramo) and the status
// names the revocation. The Invite tab of a v2board airport shows the code, its QR code read off the
// screen is the registration link, and a new code replaces it. A quit while a poll is held exits at
// once and frees the request.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kLabel;
using test::kPushButton;
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");
// The panel's only user: the one the shell signs in as.
constexpr int kUserId = 1;

class EntitlementWatchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    const test::StackPorts ports = test::freeStackPorts();
    httpPort_ = ports.http;
    socksPort_ = ports.socks;
    server_ = test::startVmessServer(ports.node);
    ASSERT_TRUE(server_->ready()) << server_->output();
    shell_.addUser(test::vmessShareLink(ports.node) + "\n");
    shell_.panel().control("/airports", {{"id", shell_.panel().airportId()},
                                         {"panel_type", "v2board"},
                                         {"invite_domain", "https://panel.example.test/"}});
    shell_.writeStore({{"settings_local_http_port", httpPort_},
                       {"settings_local_socks_port", socksPort_},
                       {"settings_tunnel_mode", "proxy_only"}});
  }

  // The link the QR dialog of the share button shows, read off the screen; the dialog is closed again.
  std::string sharedLink(const char* screenshot) {
    shell_.press(QStringLiteral("Share invite link"));
    shell_.expectShown(kPushButton, QStringLiteral("Copy Link"), {}, 15s);
    const fs::path shot = fs::path(KQ_SCREENSHOT_DIR) / screenshot;
    test::captureScreen(shell_.x(), shot);
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    EXPECT_FALSE(zbarimg.isEmpty()) << "zbar-tools is missing";
    QProcess decoder;
    decoder.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), QString::fromStdString(shot.string())});
    EXPECT_TRUE(decoder.waitForFinished(20000));
    test::xdotool(shell_.x(), {QStringLiteral("key"), QStringLiteral("Escape")});
    shell_.expectGone(kPushButton, QStringLiteral("Copy Link"), 15s);
    return QString::fromUtf8(decoder.readAllStandardOutput()).trimmed().toStdString();
  }

  // bramo and everything below it: the listening ports, and the names of those below it.
  std::set<int> listenersOfProgram(std::map<pid_t, std::string>& below) {
    const auto bramo = static_cast<pid_t>(shell_.program().process().processId());
    below = test::descendantsOf(bramo);
    std::set<int> ports = test::listeningTcpPortsOf(bramo);
    for (const auto& [pid, name] : below) ports.merge(test::listeningTcpPortsOf(pid));
    return ports;
  }

  std::unique_ptr<zuv::testing::PeerProcess> server_;
  int httpPort_ = 0;
  int socksPort_ = 0;
  // Last: the program ends before the node does.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(EntitlementWatchProcessTest, AnExpiredAccountLosesItsConnectionWithinTheHeldPoll) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
  std::map<pid_t, std::string> below;
  ASSERT_TRUE(test::waitUntil([&] { return listenersOfProgram(below).count(socksPort_) > 0; }, 20s));
  // The watch holds a poll by now: the panel answers it when the account changes.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto log = test::panelLog(shell_.panel());
        return std::any_of(log.begin(), log.end(), [](const auto& entry) {
          return entry.dump().find("user.entitlement.watch") != std::string::npos;
        });
      },
      30s));

  const auto revokedAt = std::chrono::steady_clock::now();
  shell_.panel().control("/users/entitlement", {{"user_id", kUserId}, {"access_state", "expired"}, {"reason_code", "R"}});
  shell_.expectShown(kLabel, QStringLiteral("Access revoked: expired (R)"), {}, 15s);
  EXPECT_TRUE(test::waitUntil([&] { return listenersOfProgram(below).empty() && below.empty(); }, 15s))
      << "left running: " << testing::PrintToString(below);
  EXPECT_LT(std::chrono::steady_clock::now() - revokedAt, 27s);
  EXPECT_FALSE(zuv::testing::portAccepts(httpPort_));
  EXPECT_FALSE(zuv::testing::portAccepts(socksPort_));
  shell_.expectShown(kPushButton, kStart, {}, 15s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "entitlement_revoked.png"));
  EXPECT_EQ(program.process().state(), QProcess::Running) << program.output().constData();
}

// A quit while the panel holds the long poll ends the request with the program: bramo exits at once
// and cleanly, the sanitizer's exit check finds everything the request held freed, and no crash
// record is left for the cancelled request.
TEST_F(EntitlementWatchProcessTest, AQuitDuringTheHeldPollExitsAtOnceAndFreesTheRequest) {
  shell_.panel().control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.entitlement.watch"},
                                     {"times", nullptr}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  ASSERT_TRUE(test::waitUntil([&] { return shell_.panel().controlGet("/faults/held")["held"].get<int>() > 0; }, 30s))
      << program.output().constData();

  program.process().terminate();
  ASSERT_TRUE(program.process().waitForFinished(5000)) << "still running 5 s after SIGTERM";
  EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process().exitCode(), 0) << program.output().constData();
  EXPECT_FALSE(program.output().contains("LeakSanitizer")) << program.output().constData();
  std::vector<fs::path> records;
  for (const auto& entry : fs::recursive_directory_iterator(program.home()))
    if (entry.path().parent_path().filename() == "crash_logs") records.push_back(entry.path());
  EXPECT_TRUE(records.empty()) << testing::PrintToString(records);
}

TEST_F(EntitlementWatchProcessTest, TheInviteTabShowsTheCodeItsQrLinkAndANewCode) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Invite")));
  shell_.expectShown(kPushButton, QStringLiteral("Share invite link"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "invite_tab.png"));

  const std::string first = sharedLink("invite_qr_dialog.png");
  EXPECT_EQ(first.rfind("https://panel.example.test/#/auth/register?code=", 0), 0u) << first;
  EXPECT_GT(first.size(), std::string("https://panel.example.test/#/auth/register?code=").size());

  // A v2board airport issues a new code: the page reloads, and the link carries the new one.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Generate new invite code")));
  shell_.expectShown(kLabel, QStringLiteral("Invite code generated successfully"), {}, 30s);
  shell_.expectShown(kPushButton, QStringLiteral("Share invite link"), {}, 30s);
  const std::string second = sharedLink("invite_qr_dialog_new_code.png");
  EXPECT_EQ(second.rfind("https://panel.example.test/#/auth/register?code=", 0), 0u) << second;
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace kq
