// The settings tab's dialogs in the real program: bramo signed in against the local test panel on an
// X server of its own, its settings tab and dialogs driven as an assistive tool drives them (pressed
// and read by accessible name in the AT-SPI tree of a private session bus; fields typed into through
// the X server). New listener ports, LAN exposure switched on and two DNS servers are saved; a
// restarted program in the same home shows each of them on the page and in the reopened dialogs.
// While the store refuses every write, the ports and DNS dialogs stay open with the failure and
// the values in force stay the old ones.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/connection/testing/vmess_node.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using test::kCheckBox;
using test::kLabel;
using test::kPushButton;
using test::kTextField;

// Accessible names: the settings tab's button, the page's rows (their title and subtitle) and the
// dialogs' parts.
const QString kSettings = QStringLiteral("Settings");
const QString kPortsRow = QStringLiteral("Configure ports. Change local SOCKS / HTTP listen ports");
const QString kLanRow = QStringLiteral("LAN exposure. Allow other LAN devices to use this proxy (with credentials)");
const QString kDnsRowUnset = QStringLiteral("Custom DNS servers. Not set — using airport default");
const QString kSocksField = QStringLiteral("SOCKS5 port");
const QString kHttpField = QStringLiteral("HTTP port");
const QString kLanSwitch = QStringLiteral("Enable LAN exposure");
const QString kDnsField1 = QStringLiteral("DNS server 1");
const QString kDnsField2 = QStringLiteral("DNS server 2 (optional)");
const QString kSave = QStringLiteral("Save");
const QString kCancel = QStringLiteral("Cancel");
const QString kSaveFailed = QStringLiteral("Save failed. Please retry.");

QStringList withText(const std::string& text) { return {QStringLiteral("--text"), QString::fromStdString(text)}; }

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SettingsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    // A node nobody connects to: the dialogs' subject is the store, not a session.
    shell_.addUser(test::vmessShareLink(1) + "\n");
    shell_.writeStore({{"settings_tunnel_mode", "proxy_only"}});
  }

  // The dialog closed by its `button`.
  void closeWith(const QString& button) {
    ASSERT_NO_FATAL_FAILURE(shell_.press(button));
    shell_.expectGone(kPushButton, button);
  }
  // The user name and password in the LAN dialog's SOCKS5 URL, the password shown.
  std::string lanCredentials() {
    EXPECT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("show")));
    shell_.expectShown(kPushButton, QStringLiteral("hide"));
    const std::string url = shell_.read(kTextField, QStringLiteral("SOCKS5"));
    static const QRegularExpression form(QStringLiteral(R"(^socks5://([^:@]+:[^@]+)@\S+:(\d+)$)"));
    const QRegularExpressionMatch parts = form.match(QString::fromStdString(url));
    EXPECT_TRUE(parts.hasMatch()) << url;
    EXPECT_EQ(parts.captured(2), QStringLiteral("31080")) << "the URL names the saved SOCKS5 port";
    return parts.captured(1).toStdString();
  }

  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(SettingsProcessTest, WhatTheDialogsSaveIsWhatARestartedProgramShows) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kSettings));

  ASSERT_NO_FATAL_FAILURE(shell_.press(kPortsRow));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kSocksField, "31080"));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kHttpField, "31081"));
  ASSERT_NO_FATAL_FAILURE(closeWith(kSave));

  ASSERT_NO_FATAL_FAILURE(shell_.press(kLanRow));
  ASSERT_NO_FATAL_FAILURE(shell_.press(kLanSwitch, kCheckBox));
  shell_.expectShown(kCheckBox, kLanSwitch, {QStringLiteral("--checked"), QStringLiteral("yes")});
  // Switched on for the first time: credentials of the default user name are made.
  shell_.expectShown(kLabel, QStringLiteral("tessoran"));
  const std::string credentials = lanCredentials();
  EXPECT_EQ(credentials.rfind("tessoran:", 0), 0u) << credentials;
  ASSERT_NO_FATAL_FAILURE(closeWith(kSave));

  ASSERT_NO_FATAL_FAILURE(shell_.press(kDnsRowUnset));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kDnsField1, "1.1.1.1"));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kDnsField2, "2606:4700::1111"));
  ASSERT_NO_FATAL_FAILURE(closeWith(kSave));
  const QString dnsRow = QStringLiteral("Custom DNS servers. 1.1.1.1, 2606:4700::1111");
  shell_.expectShown(kPushButton, dnsRow);

  // The same home, started again: signed in, and every value read back from the store.
  ASSERT_NO_FATAL_FAILURE(shell_.restart());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kSettings));
  shell_.expectShown(kPushButton, dnsRow);

  ASSERT_NO_FATAL_FAILURE(shell_.press(kPortsRow));
  shell_.expectShown(kTextField, kSocksField, withText("31080"));
  shell_.expectShown(kTextField, kHttpField, withText("31081"));
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));

  ASSERT_NO_FATAL_FAILURE(shell_.press(kLanRow));
  shell_.expectShown(kCheckBox, kLanSwitch, {QStringLiteral("--checked"), QStringLiteral("yes")});
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "settings_lan_restarted.png"));
  EXPECT_EQ(lanCredentials(), credentials) << "the stored credentials, not new ones";
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));

  ASSERT_NO_FATAL_FAILURE(shell_.press(dnsRow));
  shell_.expectShown(kTextField, kDnsField1, withText("1.1.1.1"));
  shell_.expectShown(kTextField, kDnsField2, withText("2606:4700::1111"));
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));
}

TEST_F(SettingsProcessTest, ARefusedStoreKeepsTheDialogOpenWithTheFailureAndTheOldValuesInForce) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kSettings));

  // A folder in place of the store's file: its every replacement is refused, for root too (which a
  // read-only folder would not stop), while the program keeps what it read at its start.
  const fs::path file = shell_.storeFile();
  const std::string stored = fileText(file);
  const fs::path kept = file.string() + ".kept";
  const fs::path blocking = file.string() + ".blocking";
  fs::create_directories(blocking / "in-the-way");
  fs::rename(file, kept);
  fs::rename(blocking, file);

  ASSERT_NO_FATAL_FAILURE(shell_.press(kPortsRow));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kSocksField, "31080"));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kHttpField, "31081"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(kSave));
  shell_.expectShown(kLabel, kSaveFailed);
  shell_.expectShown(kPushButton, kSave);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "settings_ports_refused.png"));
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));
  // Opened again: the ports in force are still the defaults.
  ASSERT_NO_FATAL_FAILURE(shell_.press(kPortsRow));
  shell_.expectShown(kTextField, kSocksField, withText("21080"));
  shell_.expectShown(kTextField, kHttpField, withText("21081"));
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));

  ASSERT_NO_FATAL_FAILURE(shell_.press(kDnsRowUnset));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kDnsField1, "1.1.1.1"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(kSave));
  shell_.expectShown(kLabel, kSaveFailed);
  shell_.expectShown(kPushButton, kSave);
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));
  // The row and the dialog opened again name no server.
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDnsRowUnset));
  shell_.expectShown(kTextField, kDnsField1, withText(""));
  ASSERT_NO_FATAL_FAILURE(closeWith(kCancel));

  fs::remove_all(file);
  fs::rename(kept, file);
  EXPECT_EQ(fileText(file), stored);
}

}  // namespace
}  // namespace kq
