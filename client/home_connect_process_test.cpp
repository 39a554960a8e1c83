// The home screen with a live connection, in the real program: bramo on an X server of its own,
// signed in against the local test panel, whose subscription ("user.sub") names one vmess node on
// loopback, with the stand-in core and its signature in its data folder. The connect button is
// pressed as an assistive tool presses it, by its accessible name in the AT-SPI tree of a private
// session bus, which also says what the button and the status read. Fetches through both local
// listeners reach a loopback target that only the node's host table can name; the node picker's
// card shows the live rate once traffic flowed; the same button disconnects, and nothing of the
// engine is left: no process below bramo, no listener, and the core itself reports stopped. A mode
// chosen on the settings page while connected starts the session again in that mode.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/debug_log_lines.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kTransfer = 256 * 1024;
using test::kLabel;
using test::kPushButton;
// The connect button's accessible names, its label in each state.
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");

// The last line of `output` that begins with `start`, without it ("" when there is none).
std::string lastLine(const QByteArray& output, const QByteArray& start) {
  const qsizetype at = output.lastIndexOf(start);
  if (at < 0) return {};
  const qsizetype end = output.indexOf('\n', at);
  return output.mid(at + start.size(), end < 0 ? -1 : end - at - start.size()).toStdString();
}

class HomeConnectProcessTest : public ::testing::Test {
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
    // Listeners on this test's own ports and the local proxy only: the desktop's proxy is another
    // test's subject.
    storeSettings("proxy_only");
  }

  void storeSettings(const char* tunnelMode) {
    shell_.writeStore({{"settings_local_http_port", httpPort_},
                       {"settings_local_socks_port", socksPort_},
                       {"settings_tunnel_mode", tunnelMode}});
  }

  // The target's bytes through the listener, and the node's access log naming the target.
  void expectCarried(const char* listener, int port) {
    SCOPED_TRACE(listener);
    zuv::testing::FetchOptions options;
    options.host = test::kStackTargetHost;
    const std::size_t logFrom = server_->output().size();
    const std::optional<std::int64_t> received =
        port == socksPort_ ? zuv::testing::fetchViaSocks5(port, target_.port(), kTransfer, options)
                           : zuv::testing::fetchViaHttpProxy(port, target_.port(), kTransfer, options);
    EXPECT_EQ(received, kTransfer);
    const std::string seen = std::string("tcp:") + test::kStackTargetHost + ":" + std::to_string(target_.port());
    EXPECT_TRUE(test::waitUntil([&] { return server_->output().find(seen, logFrom) != std::string::npos; }, 10s))
        << "the node's access log does not name the target:\n" << server_->output().substr(logFrom);
  }

  // The engine among the processes below bramo (0 when there is none).
  static pid_t engineOf(const std::map<pid_t, std::string>& below) {
    const auto engine =
        std::find_if(below.begin(), below.end(), [](const auto& child) { return child.second == "xray"; });
    return engine == below.end() ? 0 : engine->first;
  }

  // What bramo and everything below it listen on, with the names of those below it.
  std::set<int> listenersOfProgram(std::map<pid_t, std::string>& below) {
    const auto bramo = static_cast<pid_t>(shell_.program().process().processId());
    below = test::descendantsOf(bramo);
    std::set<int> ports = test::listeningTcpPortsOf(bramo);
    for (const auto& [pid, name] : below) ports.merge(test::listeningTcpPortsOf(pid));
    return ports;
  }

  zuv::testing::LoopbackHttpTarget target_;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  int httpPort_ = 0;
  int socksPort_ = 0;
  // Last: the program ends before the node and the target do.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(HomeConnectProcessTest, ConnectCarriesTrafficShowsTheNodesRateAndDisconnectLeavesNoEngine) {
  // The traffic rate says only in the log why it stays idle.
  const test::DebugLogKey logKey = test::countingDebugLogKey(0x70);
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn({test::debugLogKeyEnvironment(logKey)}));
  test::BramoProgram& program = shell_.program();

  // Connected: the button offers to disconnect, the status says so, the core runs the engine.
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
  shell_.expectShown(kLabel, QStringLiteral("Connected"));
  EXPECT_TRUE(program.waitForOutput("[ScreenProbe] core running=yes", 10s)) << program.output().constData();
  // What the checks after the disconnect look for is there now: the engine and its listeners.
  std::map<pid_t, std::string> below;
  const std::set<int> listening = listenersOfProgram(below);
  EXPECT_TRUE(listening.count(httpPort_) && listening.count(socksPort_))
      << "listening on " << testing::PrintToString(listening);
  EXPECT_NE(engineOf(below), 0) << "no engine below bramo: " << testing::PrintToString(below);

  ASSERT_NO_FATAL_FAILURE(expectCarried("HTTP", httpPort_));
  ASSERT_NO_FATAL_FAILURE(expectCarried("SOCKS", socksPort_));
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "home_connected.png"));

  // The picker's card of the node shows its live rate while traffic flows.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Select Node")));
  shell_.expectShown(QStringLiteral("list item"), QString::fromLatin1(test::kStackNodeName));
  ASSERT_TRUE(program.waitForOutput("[ScreenProbe] node rates node_card_1=", 10s)) << program.output().constData();
  // No line for both rates at 0, so any line shown is a live rate.
  const QRegularExpression rate(
      QStringLiteral(R"(\[ScreenProbe\] node rates node_card_1=↑\d+(\.\d)? [KM]?B/s  ↓\d+(\.\d)? [KM]?B/s\n)"));
  const bool rateShown = program.waitForOutputWhere(
      [&] {
        if (rate.match(QString::fromUtf8(program.output())).hasMatch()) return true;
        // The daemon's table is sampled each second: traffic until a sample carried some.
        (void)zuv::testing::fetchViaSocks5(socksPort_, target_.port(), kTransfer, {});
        return false;
      },
      20s);
  ASSERT_TRUE(rateShown) << program.output().constData()
                         << test::debugLogLinesWith(program.home(), logKey, "[Hubrin");
  ASSERT_NO_FATAL_FAILURE(
      test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "home_connected_node_picker.png"));
  ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("key"), QStringLiteral("Escape")}));
  ASSERT_TRUE(program.waitForOutput("[ScreenProbe] node rates gone", 10s)) << program.output().constData();

  // Disconnected by the same button: nothing of the engine is left, and the core says it stopped.
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDisconnect));
  shell_.expectShown(kPushButton, kStart, {}, 30s);
  shell_.expectShown(kLabel, QStringLiteral("Disconnected"));
  const auto coreStopped = [&] { return lastLine(program.output(), "[ScreenProbe] core running=") == "no"; };
  EXPECT_TRUE(program.waitForOutputWhere(coreStopped, 10s)) << program.output().constData();
  EXPECT_TRUE(test::waitUntil([&] { return listenersOfProgram(below).empty() && below.empty(); }, 10s))
      << "left running: " << testing::PrintToString(below) << ", listening on "
      << testing::PrintToString(listenersOfProgram(below));
  EXPECT_FALSE(zuv::testing::portAccepts(httpPort_));
  EXPECT_FALSE(zuv::testing::portAccepts(socksPort_));
  EXPECT_EQ(program.process().state(), QProcess::Running) << program.output().constData();
}

// The connection mode changed on the settings page while connected: the session is started again,
// with an engine of its own, in the new mode, and its listeners carry traffic as before.
TEST_F(HomeConnectProcessTest, ProxyOnlyChosenWhileConnectedReconnectsInThatMode) {
  // Connected in system-proxy mode, over the GNOME settings of the private home (a keyfile).
  storeSettings("system_proxy");
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn({QStringLiteral("GSETTINGS_BACKEND=keyfile")}));
  test::BramoProgram& program = shell_.program();
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
  ASSERT_TRUE(program.waitForOutput("[ScreenProbe] session mode=systemProxy", 10s)) << program.output().constData();
  std::map<pid_t, std::string> below;
  (void)listenersOfProgram(below);
  const pid_t firstEngine = engineOf(below);
  ASSERT_NE(firstEngine, 0) << "no engine below bramo: " << testing::PrintToString(below);

  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(
      QStringLiteral("Connection mode: Proxy only. Local listener only; configure your browser manually")));
  ASSERT_TRUE(program.waitForOutput("[ScreenProbe] session mode=proxyOnly", 60s)) << program.output().constData();
  EXPECT_TRUE(test::waitUntil(
      [&] {
        (void)listenersOfProgram(below);
        const pid_t engine = engineOf(below);
        return engine != 0 && engine != firstEngine;
      },
      10s))
      << "the engine was not started again: " << testing::PrintToString(below);
  // Its page and the home screen say connected again.
  shell_.expectShown(kLabel, QStringLiteral("Active"));
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "settings_proxy_only.png"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Home")));
  shell_.expectShown(kPushButton, kDisconnect);
  shell_.expectShown(kLabel, QStringLiteral("Connected"));
  ASSERT_NO_FATAL_FAILURE(expectCarried("HTTP", httpPort_));
  ASSERT_NO_FATAL_FAILURE(expectCarried("SOCKS", socksPort_));
}

}  // namespace
}  // namespace kq
