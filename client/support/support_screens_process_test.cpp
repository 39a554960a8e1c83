// The support screens in the real program, as a user meets them: bramo on an X server of its own,
// signed in against the local test panel, its widgets pressed through the accessibility tree.
// The Announcements tab shows the panel's notice as new once; bramo SIGKILLed right after the
// record of it reached the preferences file comes back without the badge. The update prompt of
// the scheduled check is put off with "Later"; bramo SIGKILLed right after that choice was
// written starts again without the prompt. The toolbox's TCPing, run from Settings, reaches a
// listener of the test and shows its result. On a narrow window, where no top bar offers the chat,
// the profile's support row opens it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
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

class SupportScreensProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    shell_.addUser(test::vmessShareLink(1) + "\n");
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

}  // namespace
}  // namespace kq
