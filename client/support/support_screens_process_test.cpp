// The support screens in the real program, as a user meets them: bramo on an X server of its own,
// signed in against the local test panel, its widgets pressed through the accessibility tree.
// The Announcements tab shows the panel's notice as new once; bramo SIGKILLed right after the
// record of it reached the preferences file comes back without the badge. The update prompt of
// the scheduled check is put off with "Later"; bramo SIGKILLed right after that choice was
// written starts again without the prompt. The toolbox's TCPing, run from Settings, reaches a
// listener of the test and shows its result. On a narrow window, where no top bar offers the chat,
// the profile's support row opens it. On the toolbox, five taps on its title and three on its
// subtitle open the 2FA dialog; the panel's code turns debug logging on (badge and client-logs
// card), and neither the code nor the debug token shows in the program's output or its log file.
// The profile shows the panel's figures of the account. The toolbox's speed test, served by the
// panel on the origin its settings name for it, sends only its fixed headers: no cookie, session
// token or device id; so does the network diagnosis's public-IP lookup, run over a connectivity
// service of the test's own on the program's system bus (NetworkManager's name and properties).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "tools/test_support/private_bus.h"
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
using Json = nlohmann::ordered_json;

const QString kAnnouncements = QStringLiteral("Announcement");
const QString kNoticeTitle = QStringLiteral("Maintenance tonight");
const QString kLater = QStringLiteral("Later");

Json readStore(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

// NetworkManager as Qt's connectivity backend reads it: connected, with full connectivity, over no
// primary connection (so of an unknown medium). Served on a bus of the test's own, which the
// program takes for its system bus.
class ConnectedNetworkManager : public QDBusVirtualObject {
 public:
  explicit ConnectedNetworkManager(test::PrivateBus& bus)
      : connection_(bus.connect(QStringLiteral("kq-network-manager"), QString::fromLatin1(kService))) {
    connection_.registerVirtualObject(QString::fromLatin1(kPath), this, QDBusConnection::SingleNode);
  }
  ~ConnectedNetworkManager() override { connection_.unregisterObject(QString::fromLatin1(kPath)); }

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QVariantMap properties{{QStringLiteral("State"), 70u},         // connected globally
                                 {QStringLiteral("Connectivity"), 4u},  // full
                                 {QStringLiteral("PrimaryConnection"), QVariant::fromValue(QDBusObjectPath("/"))}};
    const QList<QVariant> args = message.arguments();
    const bool ours = message.interface() == QStringLiteral("org.freedesktop.DBus.Properties") && !args.isEmpty() &&
                      args[0].toString() == QString::fromLatin1(kService);
    if (ours && message.member() == QStringLiteral("GetAll")) {
      connection.send(message.createReply(QVariant(properties)));
    } else if (ours && message.member() == QStringLiteral("Get") && args.size() == 2 && properties.contains(args[1].toString())) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(properties[args[1].toString()]))));
    } else {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), message.member()));
    }
    return true;
  }

 private:
  static constexpr const char* kService = "org.freedesktop.NetworkManager";
  static constexpr const char* kPath = "/org/freedesktop/NetworkManager";
  QDBusConnection connection_;
};

// Each request the panel logged on `path` carries only the tools' fixed headers, the user agent
// among them.
void expectOnlyFixedHeaders(test::TestPanel& panel, const char* path) {
  const std::set<std::string> fixed = {"host", "connection", "accept", "user-agent", "accept-encoding", "accept-language"};
  for (const Json& entry : test::entriesOnPath(panel, path)) {
    ASSERT_TRUE(entry["headers"].is_array()) << entry.dump();
    EXPECT_TRUE(test::headerOf(entry, "User-Agent")) << path;
    for (const Json& header : entry["headers"]) {
      const std::string name = QString::fromStdString(header[0].get<std::string>()).toLower().toStdString();
      EXPECT_TRUE(fixed.count(name)) << path << " carried " << header.dump();
    }
  }
}

class SupportScreensProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    // A running plan with some traffic used: the figures the profile shows.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    shell_.addUser(test::vmessShareLink(1) + "\n", {{"plan_id", 2},
                                                    {"plan_name", "Pro Yearly"},
                                                    {"expires", now.count() + 30 * 86400},
                                                    {"upload", 3LL << 30},
                                                    {"download", 3LL << 29},
                                                    {"total", 100LL << 30},
                                                    {"balance", 1234}});
  }
  void TearDown() override { shell_.program().stop(); }

  Json stored(const char* key) const {
    const Json store = readStore(shell_.storeFile());
    return store.is_object() && store.contains(key) ? store[key] : Json();
  }

  // Killed outright, as a crash or a power cut ends it, then started again until the shell shows.
  void killAndStartAgain() {
    ::kill(static_cast<pid_t>(shell_.program().process().processId()), SIGKILL);
    ASSERT_TRUE(shell_.program().process().waitForFinished(20000));
    ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
    ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] shell shown", 60s)) << shell_.program().output().constData();
  }

  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(SupportScreensProcess, ANoticeIsNewOnceAndStaysSeenAfterAKillRightAfterTheRecord) {
  shell_.panel().control("/fixtures", {{"action", "notice.list"},
                                       {"data", {{"items", {{{"id", 7},
                                                             {"title", kNoticeTitle.toStdString()},
                                                             {"content", "The service restarts at **22:00**."},
                                                             {"created_at", 1709812800}}}}}}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kAnnouncements));
  shell_.expectShown(kLabel, kNoticeTitle);
  EXPECT_TRUE(test::waitUntil([&] { return stored("notice_viewed_ids") == Json::array({"7"}); }, 20s))
      << stored("notice_viewed_ids").dump();
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_announcements.png"));

  ASSERT_NO_FATAL_FAILURE(killAndStartAgain());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kAnnouncements));
  shell_.expectShown(kLabel, kNoticeTitle);
  shell_.expectGone(kLabel, QStringLiteral("NEW"), 5s);
  EXPECT_EQ(stored("notice_viewed_ids"), Json::array({"7"}));
}

TEST_F(SupportScreensProcess, LaterPutsTheUpdatePromptOffAcrossAKillRightAfterTheChoice) {
  shell_.panel().control(
      "/fixtures",
      {{"action", "app.check_update"},
       {"data", {{"has_update", true},
                 {"latest_version", "99.0.0"},
                 {"release_notes", "Faster connects."},
                 {"download_urls", {{{"name", "Linux"}, {"url", "https://download.kindelvar.com/bramo-99.0.0.deb"}}}}}}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  // The check 2 s after the shell starts brings the prompt up by itself.
  shell_.expectShown(kPushButton, kLater, {}, 30s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_update_prompt.png"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(kLater));
  ASSERT_TRUE(test::waitUntil([&] { return stored("update_last_skip_time").is_number_integer(); }, 20s));
  const std::size_t checksBefore = test::entriesOfAction(shell_.panel(), "app.check_update").size();

  ASSERT_NO_FATAL_FAILURE(killAndStartAgain());
  // The restarted shell asks again and stays silent.
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::entriesOfAction(shell_.panel(), "app.check_update").size() > checksBefore; }, 30s));
  (void)test::waitUntil([] { return false; }, 3s);  // the answer's time to reach the screen
  shell_.expectGone(kPushButton, kLater, 5s);
}

TEST_F(SupportScreensProcess, TheToolboxsTcpingReachesAListenerAndShowsItsResult) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  int accepted = 0;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = listener.nextPendingConnection()) {
      ++accepted;
      socket->deleteLater();
    }
  });
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Tools")));
  shell_.expectShown(kPushButton, QStringLiteral("Start TCPing"));
  // The TCPing card is the last: the page scrolled down under the pointer, as a user's wheel does.
  ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("540")}));
  ASSERT_NO_FATAL_FAILURE(
      test::xdotool(shell_.x(), {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("30"), QStringLiteral("5")}));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("Port"), std::to_string(listener.serverPort())));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Start TCPing")));
  shell_.expectShown(kPushButton, QStringLiteral("Copy TCPing"), {}, 30s);
  EXPECT_TRUE(test::waitUntil([&] { return accepted >= 1; }, 10s)) << accepted << " connections";
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_tools_tcping.png"));
}

using SupportPrivacy = SupportScreensProcess;

TEST_F(SupportPrivacy, TheToolboxsSpeedTestSendsOnlyItsFixedHeaders) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Tools")));
  shell_.expectShown(kPushButton, QStringLiteral("Start TCPing"));
  const auto paths = [&] {
    std::string all;
    for (const Json& entry : test::panelLog(shell_.panel())) all += entry.value("path", "") + " ";
    return all;
  };
  // Pressed again while nothing arrives: the page may still be replaced by the one for the
  // window's final size, whose press is the one that counts.
  const auto runUntilSeen = [&](const QString& button, const char* path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      shell_.press(button);
      if (test::waitUntil([&] { return !test::entriesOnPath(shell_.panel(), path).empty(); }, 15s)) return true;
    }
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("540")}));
  ASSERT_NO_FATAL_FAILURE(
      test::xdotool(shell_.x(), {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("6"), QStringLiteral("5")}));
  ASSERT_TRUE(runUntilSeen(QStringLiteral("Start Speed Test"), "/__down")) << "the speed test never reached the panel: " << paths();

  for (const char* path : {"/__down", "/100mb.test", "/files/100Mb.dat"}) expectOnlyFixedHeaders(shell_.panel(), path);
}

TEST_F(SupportPrivacy, TheNetworkDiagnosisFetchesThePublicIpWithOnlyItsFixedHeaders) {
  test::PrivateBus systemBus;
  ASSERT_TRUE(systemBus.running());
  ConnectedNetworkManager networkManager(systemBus);
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn({QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + systemBus.address()}));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Tools")));
  // Pressed again while nothing arrives: the page may still be replaced by the one for the
  // window's final size, whose press is the one that counts.
  bool asked = false;
  for (int attempt = 0; attempt < 3 && !asked; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Start Diagnosis")));
    asked = test::waitUntil([&] { return !test::entriesOnPath(shell_.panel(), "/").empty(); }, 20s);
  }
  ASSERT_TRUE(asked) << "the diagnosis never asked for the public IP\n" << shell_.program().output().constData();
  expectOnlyFixedHeaders(shell_.panel(), "/");
  // The diagnosis ran to its result: its copy action is offered.
  shell_.expectShown(kPushButton, QStringLiteral("Copy Network Diagnosis"), {}, 30s);
}

TEST_F(SupportScreensProcess, TheProfileShowsThePanelsFiguresOfTheAccount) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Profile")));
  for (const char* text : {"Pro Yearly", "Active", "Account balance: ¥12.34", "4.5 GB", "100.0 GB", "4.5%"})
    shell_.expectShown(kLabel, QString::fromUtf8(text), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_profile.png"));
}

TEST_F(SupportScreensProcess, OnANarrowWindowTheProfilesSupportRowOpensTheChat) {
  shell_.panel().control("/airports", {{"id", shell_.panel().airportId()}, {"features", {{"cs_enabled", true}}}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--class"), QStringLiteral("bramo"), QStringLiteral("windowsize"),
                                                     QStringLiteral("%@"), QStringLiteral("800"), QStringLiteral("760")}));
  shell_.expectGone(kPushButton, QStringLiteral("Customer Service"), 20s);  // the top bar went with the width
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Profile")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Customer Service")));
  shell_.expectShown(test::kTextField, QStringLiteral("输入消息…"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_profile_chat.png"));
}

TEST_F(SupportScreensProcess, TheToolboxGestureAndThePanelsCodeTurnOnEncryptedDebugLogging) {
  const std::string code = "507312";
  shell_.panel().control("/two-factor", {{"code", code}, {"expires_in", 600}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Tools")));
  shell_.expectShown(kPushButton, QStringLiteral("Start TCPing"));
  const auto tap = [&](const QString& name, int times) {
    // The page's own heading, under the header bar of the same title.
    const QString at = shell_.locate(kLabel, name, {QStringLiteral("--last")});
    ASSERT_FALSE(at.isEmpty());
    for (int i = 0; i < times; ++i) {
      // Away first: a synchronous move to where the pointer already is never ends.
      ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("mousemove"), QStringLiteral("1"), QStringLiteral("1")}));
      ASSERT_NO_FATAL_FAILURE(test::clickAt(shell_.x(), at));
      (void)test::waitUntil([] { return false; }, 300ms);  // taps apart, not a double click's pair
    }
  };
  ASSERT_NO_FATAL_FAILURE(tap(QStringLiteral("Toolbox"), 5));
  ASSERT_NO_FATAL_FAILURE(tap(QStringLiteral(
      "Network diagnosis, Wi-Fi security check, speed test, DNS lookup, DNS cache flush, Ping, TCPing"), 3));
  shell_.expectShown(kLabel, QStringLiteral("Verify debug access"), {}, 20s);
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("6-digit code"), "111111"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Verify")));
  shell_.expectShown(kLabel, QStringLiteral("The code is invalid or expired."), {}, 20s);
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("6-digit code"), code));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Verify")));
  shell_.expectShown(kLabel, QStringLiteral("Debug On"), {}, 20s);
  shell_.expectShown(kLabel, QStringLiteral("Client Logs (Encrypted)"));
  shell_.expectShown(kPushButton, QStringLiteral("Disable"));
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_tools_debug_on.png"));

  std::string token;
  for (const Json& entry : test::entriesOfAction(shell_.panel(), "airport.2fa_verify")) {
    const Json answer = entry.value("answer", Json());
    const Json data = answer.is_object() && answer.contains("d") ? answer["d"] : answer;
    if (data.is_object() && data.contains("debug_token") && data["debug_token"].is_string())
      token = data["debug_token"].get<std::string>();
  }
  ASSERT_FALSE(token.empty()) << "the panel granted no token";
  const fs::path log = shell_.program().home() / "data" / "Tessoran" / "logs" / "debug.log.enc";
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 20s)) << log;
  std::ifstream in(log, std::ios::binary);
  const std::string sealed(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(sealed.find("SecureLogger"), std::string::npos) << "a line in clear";
  const std::string output = shell_.program().output().toStdString();
  // The card reads the sealed file back under the session's key.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return shell_.read(test::kTextField, QStringLiteral("Client Logs (Encrypted)"))
                   .find("[SecureLogger] Encrypted debug logging enabled until ") != std::string::npos;
      },
      20s))
      << shell_.read(test::kTextField, QStringLiteral("Client Logs (Encrypted)"));
  for (const std::string& secret : {code, token}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
  }

  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Disable")));
  shell_.expectGone(kLabel, QStringLiteral("Debug On"), 20s);
}

}  // namespace
}  // namespace kq
