// The home screen with a live connection, in the real program: bramo on an X server of its own,
// signed in against the local test panel, whose subscription ("user.sub") names one vmess node on
// loopback, with the stand-in core and its signature in its data folder. The connect button is
// pressed as an assistive tool presses it, by its accessible name in the AT-SPI tree of a private
// session bus, which also says what the button and the status read. Fetches through both local
// listeners reach a loopback target that only the node's host table can name; the node picker's
// card shows the live rate once traffic flowed; the same button disconnects, and nothing of the
// engine is left: no process below bramo, no listener, and the core itself reports stopped.
#include <gtest/gtest.h>

#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/accessibility_bus.h"
#include "tools/test_support/bramo_program.h"
#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::int64_t kTransfer = 256 * 1024;
const QString kApp = QStringLiteral("bramo");
const QString kButton = QStringLiteral("push button");
// The connect button's accessible names, its label in each state.
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");

std::string randomHex() { return QString::number(QRandomGenerator::system()->generate64(), 16).toStdString(); }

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
    ASSERT_FALSE(std::string_view(KQ_PANEL_SETTINGS_FILE).empty()) << "this build trusts no local panel";
    ASSERT_FALSE(x_.display().isEmpty()) << "Xvfb did not start";
    fs::create_directories(KQ_SCREENSHOT_DIR);
    ASSERT_TRUE(a11y_.running()) << "no accessibility bus (at-spi2-core and python3-pyatspi are in .ci/packages.txt)";
    std::set<int> ports;
    while (ports.size() < 3) ports.insert(zuv::testing::freeLoopbackPort());
    auto port = ports.begin();
    httpPort_ = *port++;
    socksPort_ = *port++;
    server_ = test::startVmessServer(*port);
    ASSERT_TRUE(server_->ready()) << server_->output();

    // Providers send their share links base64 encoded, one a line.
    const std::string links = test::vmessShareLink(*port) + "\n";
    panel_.control("/users", {{"email", email_}, {"password", password_},
                              {"subscription", QByteArray::fromStdString(links).toBase64().toStdString()}});
    const fs::path built = fs::path(KQ_APP_PATH).parent_path();
    for (const auto& entry : fs::recursive_directory_iterator(built)) {
      const fs::path relative = fs::relative(entry.path(), built);
      if (entry.is_regular_file() && relative != "libapp.so") program_.placeData(entry.path(), relative);
    }
    program_.placeData(KQ_SCREEN_PROBE_APP_PATH, "libapp.so");

    // The settings store as the program keeps it (its application data folder), with listeners on
    // this test's own ports and the local proxy only: the desktop's proxy is another test's subject.
    const fs::path store = program_.home() / "data" / "bramo";
    fs::create_directories(store);
    fs::permissions(store, fs::perms::owner_all);
    std::ofstream(store / "shared_preferences.json")
        << json{{"settings_local_http_port", httpPort_},
                {"settings_local_socks_port", socksPort_},
                {"settings_tunnel_mode", "proxy_only"}}
               .dump();
  }

  // An assistive tool's press on the shown, enabled push button named `name`.
  void press(const QString& name, std::chrono::seconds limit = 30s) {
    const test::AccessibilityBus::Answer answer = a11y_.ask(kApp, QStringLiteral("press"), kButton, name, limit);
    ASSERT_EQ(answer.exitCode, 0) << answer.output.toStdString() << "\n" << program_.output().constData();
  }
  // Until the tree shows an element of `role` named `name`.
  void expectShown(const QString& role, const QString& name, std::chrono::seconds limit = 30s) {
    const test::AccessibilityBus::Answer answer = a11y_.ask(kApp, QStringLiteral("wait"), role, name, limit);
    EXPECT_EQ(answer.exitCode, 0) << answer.output.toStdString() << "\n" << program_.output().constData();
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

  // What bramo and everything below it listen on, with the names of those below it.
  std::set<int> listenersOfProgram(std::map<pid_t, std::string>& below) {
    const auto bramo = static_cast<pid_t>(program_.process().processId());
    below = test::descendantsOf(bramo);
    std::set<int> ports = test::listeningTcpPortsOf(bramo);
    for (const auto& [pid, name] : below) ports.merge(test::listeningTcpPortsOf(pid));
    return ports;
  }

  test::TestPanel panel_;
  const test::PanelSettingsFile settings_{panel_, KQ_PANEL_SETTINGS_FILE};
  const std::string email_ = "home-" + randomHex() + "@example.test";
  const std::string password_ = "pw-" + randomHex() + randomHex();
  test::Xvfb x_{QStringLiteral("1920x1080x24")};
  test::PrivateBus bus_;
  test::AccessibilityBus a11y_{bus_, x_};
  zuv::testing::LoopbackHttpTarget target_;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  int httpPort_ = 0;
  int socksPort_ = 0;
  test::BramoProgram program_{KQ_BRAMO_PATH};
};

TEST_F(HomeConnectProcessTest, ConnectCarriesTrafficShowsTheNodesRateAndDisconnectLeavesNoEngine) {
  // In English, the language of the names the tree is searched by.
  ASSERT_NO_FATAL_FAILURE(program_.start(a11y_.environment() << QStringLiteral("KQ_TEST_SCREEN_PROBE=1")
                                                             << QStringLiteral("QT_QPA_PLATFORM=xcb")
                                                             << QStringLiteral("LANG=en_US.UTF-8")));
  const QRegularExpression form(
      QStringLiteral(R"(\[ScreenProbe\] sign-in shown (email=\S+ password=\S+ submit=\S+))"));
  ASSERT_TRUE(program_.waitForOutput(form)) << program_.output().constData();
  ASSERT_NO_FATAL_FAILURE(
      test::signInThrough(x_, form.match(QString::fromUtf8(program_.output())).captured(1), email_, password_));
  ASSERT_TRUE(program_.waitForOutput("[ScreenProbe] shell shown", 30s)) << program_.output().constData();

  // Connected: the button offers to disconnect, the status says so, the core runs the engine.
  ASSERT_NO_FATAL_FAILURE(press(kStart));
  expectShown(kButton, kDisconnect, 60s);
  expectShown(QStringLiteral("label"), QStringLiteral("Connected"));
  EXPECT_TRUE(program_.waitForOutput("[ScreenProbe] core running=yes", 10s)) << program_.output().constData();
  // What the checks after the disconnect look for is there now: the engine and its listeners.
  std::map<pid_t, std::string> below;
  const std::set<int> listening = listenersOfProgram(below);
  EXPECT_TRUE(listening.count(httpPort_) && listening.count(socksPort_))
      << "listening on " << testing::PrintToString(listening);
  EXPECT_NE(std::find_if(below.begin(), below.end(), [](const auto& child) { return child.second == "xray"; }),
            below.end())
      << "no engine below bramo: " << testing::PrintToString(below);

  ASSERT_NO_FATAL_FAILURE(expectCarried("HTTP", httpPort_));
  ASSERT_NO_FATAL_FAILURE(expectCarried("SOCKS", socksPort_));
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(x_, fs::path(KQ_SCREENSHOT_DIR) / "home_connected.png"));

  // The picker's card of the node shows its live rate while traffic flows.
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Select Node")));
  expectShown(QStringLiteral("list item"), QString::fromLatin1(test::kStackNodeName));
  ASSERT_TRUE(program_.waitForOutput("[ScreenProbe] node rates node_card_1=", 10s)) << program_.output().constData();
  // No line for both rates at 0, so any line shown is a live rate.
  const QRegularExpression rate(
      QStringLiteral(R"(\[ScreenProbe\] node rates node_card_1=↑\d+(\.\d)? [KM]?B/s  ↓\d+(\.\d)? [KM]?B/s\n)"));
  const bool rateShown = program_.waitForOutputWhere(
      [&] {
        if (rate.match(QString::fromUtf8(program_.output())).hasMatch()) return true;
        // The daemon's table is sampled each second: traffic until a sample carried some.
        (void)zuv::testing::fetchViaSocks5(socksPort_, target_.port(), kTransfer, {});
        return false;
      },
      20s);
  ASSERT_TRUE(rateShown) << program_.output().constData();
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(x_, fs::path(KQ_SCREENSHOT_DIR) / "home_connected_node_picker.png"));
  ASSERT_NO_FATAL_FAILURE(test::xdotool(x_, {QStringLiteral("key"), QStringLiteral("Escape")}));
  ASSERT_TRUE(program_.waitForOutput("[ScreenProbe] node rates gone", 10s)) << program_.output().constData();

  // Disconnected by the same button: nothing of the engine is left, and the core says it stopped.
  ASSERT_NO_FATAL_FAILURE(press(kDisconnect));
  expectShown(kButton, kStart, 30s);
  expectShown(QStringLiteral("label"), QStringLiteral("Disconnected"));
  const auto coreStopped = [&] { return lastLine(program_.output(), "[ScreenProbe] core running=") == "no"; };
  EXPECT_TRUE(program_.waitForOutputWhere(coreStopped, 10s)) << program_.output().constData();
  EXPECT_TRUE(test::waitUntil([&] { return listenersOfProgram(below).empty() && below.empty(); }, 10s))
      << "left running: " << testing::PrintToString(below) << ", listening on "
      << testing::PrintToString(listenersOfProgram(below));
  EXPECT_FALSE(zuv::testing::portAccepts(httpPort_));
  EXPECT_FALSE(zuv::testing::portAccepts(socksPort_));
  EXPECT_EQ(program_.process().state(), QProcess::Running) << program_.output().constData();
}

}  // namespace
}  // namespace kq
