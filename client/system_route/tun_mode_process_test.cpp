// TUN mode in the real program: the test moves itself into a "client" network namespace whose only
// way out is a veth to a "gateway", so its X server, buses, panel and bramo (all its children) live
// there; the vmess node of the subscription and an HTTP server run in the gateway. Signed in, TUN
// chosen on the settings page and connected from home, a curl with no proxy settings reaches the
// gateway's HTTP servers through the node, over IPv4 and IPv6; once disconnected, no device, route or rule of ours is
// left and the client's routing is as it was. Needs root (skips with the reason otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/ip_command.h"
#include "native/zuvavoroz/testing/test_namespaces.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zuv::testing::TestNamespaces;

// Fixed ports: the namespaces are this test's alone.
constexpr int kNodePort = 10443;
constexpr int kHttpPort = 8080;
constexpr int kSocksPort = 31080;
constexpr int kHttpProxyPort = 31081;
constexpr const char* kDevice = "zuvtun0";
// The HTTP server's address in the gateway: outside the private ranges every route mode sends
// direct, so only the node carries a fetch of it.
constexpr const char* kServer = "198.51.100.7";
constexpr const char* kServer6 = "2001:db8:77::7";
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");

std::string readFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

class TunModeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_.skipReason().empty()) GTEST_SKIP() << "TUN mode process test: " << namespaces_.skipReason();
    // This thread leaves for the client namespace and comes back at the end; every child it
    // starts from now on is born there.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(namespaces_.enterClient());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    ASSERT_EQ(zuv::IpCommand::run({"-n", namespaces_.gateway(), "addr", "add", std::string(kServer) + "/32", "dev", "lo"}).status, 0);
    ASSERT_EQ(zuv::IpCommand::run({"-n", namespaces_.gateway(), "-6", "addr", "add", std::string(kServer6) + "/128", "dev", "lo"}).status, 0);
    fs::create_directories(folder_.path() / "www");
    std::ofstream(folder_.path() / "www" / "hello.txt") << "hello through the node\n";
    peers_.push_back(namespaces_.startNode(kNodePort, accessLog().string(), test::kStackUuid));
    for (const char* server : {kServer, kServer6}) {
      peers_.push_back(std::make_unique<zuv::testing::PeerProcess>(
          zuv::IpCommand::program(),
          TestNamespaces::execIn(namespaces_.gateway(),
                                 {"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(kHttpPort), "--bind",
                                  server, "--directory", (folder_.path() / "www").string()}),
          0, "", "Serving HTTP"));
    }
    for (const auto& peer : peers_) ASSERT_TRUE(peer->ready()) << "a gateway server did not start: " << peer->output();
    before_ = namespaces_.clientRouting();

    shell_ = std::make_unique<test::ShellProcess>(
        test::ShellProcessFiles{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE});
    ASSERT_NO_FATAL_FAILURE(shell_->expectReady());
    shell_->addUser(test::vmessShareLink(kNodePort, test::kStackNodeName, TestNamespaces::kGateway) + "\n");
    shell_->writeStore({{"settings_local_http_port", kHttpProxyPort},
                        {"settings_local_socks_port", kSocksPort},
                        {"settings_route_mode", "global"},
                        {"settings_tunnel_mode", "proxy_only"}});
  }

  void TearDown() override {
    shell_.reset();
    peers_.clear();
    if (home_ >= 0) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
      ::close(home_);
    }
  }

  fs::path accessLog() const { return folder_.path() / "access.log"; }

  bool deviceExists() const {
    int status = -1;
    (void)TestNamespaces::run(namespaces_.client(), {zuv::IpCommand::program(), "link", "show", kDevice}, &status);
    return status == 0;
  }

  // The file of the HTTP server on `host` (a URL's host) by a curl with no proxy settings in the client.
  std::string curl(const std::string& host, int* status) const {
    const std::string url = "http://" + host + ":" + std::to_string(kHttpPort) + "/hello.txt";
    return TestNamespaces::run(namespaces_.client(),
                               {"/usr/bin/curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "4", url},
                               status);
  }

  // First: the namespaces go after everything that runs in them.
  TestNamespaces namespaces_;
  test::TempDir folder_;
  std::vector<std::unique_ptr<zuv::testing::PeerProcess>> peers_;
  std::unique_ptr<test::ShellProcess> shell_;
  std::string before_;
  int home_ = -1;
};

TEST_F(TunModeProcessTest, TunChosenInSettingsCarriesProgramsWithoutProxyAndDisconnectRestoresTheRouting) {
  ASSERT_NO_FATAL_FAILURE(shell_->startSignedIn());
  test::BramoProgram& program = shell_->program();

  ASSERT_NO_FATAL_FAILURE(shell_->press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_->press(QStringLiteral("Connection mode: TUN. Route system traffic through native TUN")));
  ASSERT_NO_FATAL_FAILURE(shell_->press(QStringLiteral("Home")));
  ASSERT_NO_FATAL_FAILURE(shell_->press(kStart));
  shell_->expectShown(test::kPushButton, kDisconnect, {}, 60s);
  shell_->expectShown(test::kLabel, QStringLiteral("Connected"));
  ASSERT_TRUE(program.waitForOutput("[ScreenProbe] session mode=tun", 10s)) << program.output().constData();
  EXPECT_TRUE(deviceExists());
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_->x(), fs::path(KQ_SCREENSHOT_DIR) / "home_connected_tun.png"));

  // The fetches went through the node: its access log names the HTTP servers. The client reaches
  // the IPv6 one directly too, so only the log tells the ways apart.
  for (const std::string& host : {std::string(kServer), "[" + std::string(kServer6) + "]"}) {
    SCOPED_TRACE(host);
    int status = -1;
    EXPECT_EQ(curl(host, &status), "hello through the node");
    EXPECT_EQ(status, 0);
    const std::string seen = "tcp:" + host + ":" + std::to_string(kHttpPort);
    EXPECT_TRUE(test::waitUntil([&] { return readFile(accessLog()).find(seen) != std::string::npos; }, 10s))
        << "the node's access log does not name the HTTP server:\n" << readFile(accessLog());
  }

  ASSERT_NO_FATAL_FAILURE(shell_->press(kDisconnect));
  shell_->expectShown(test::kPushButton, kStart, {}, 30s);
  shell_->expectShown(test::kLabel, QStringLiteral("Disconnected"));
  EXPECT_TRUE(test::waitUntil([&] { return !deviceExists() && namespaces_.clientRouting() == before_; }, 10s))
      << "device left: " << deviceExists() << "\nrouting before:\n" << before_ << "\nafter:\n"
      << namespaces_.clientRouting() << "\n" << program.output().constData();
  EXPECT_EQ(program.process().state(), QProcess::Running) << program.output().constData();
}

}  // namespace
}  // namespace kq
