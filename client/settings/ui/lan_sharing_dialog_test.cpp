// The LAN sharing dialog offscreen over settings in a temporary preferences file and credentials
// in memory: first use, cancel, the masked password, copying, the LAN address arriving late, a
// secure store that refuses, and screenshots of the light, dark and Arabic dialog.
#include "client/settings/ui/lan_sharing_dialog.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QToolButton>

#include "client/foundation/async/shared_task.h"
#include "client/settings/settings_keys.h"
#include "client/settings/testing/memory_creds_storage.h"
#include "client/settings/ui/testing/settings_dialog_driver.h"

namespace kq {
namespace {

namespace keys = settings_keys;

const QString kBullet = QString(QChar(0x2022));

class LanSharingDialogTest : public test::SettingsDialogTest<bool> {
 protected:
  void open() {
    LanSharingServices services;
    services.credentials = &creds;
    services.isConnected = [this] { return connected; };
    services.lookUpAddress = [this]() -> QCoro::Task<std::optional<std::string>> {
      if (addressLater) {
        QCoro::Task<void> waiting = addressLater->future().get();
        co_await std::move(waiting);
      }
      // A copy: QCoro moves from a non-const lvalue given to co_return.
      std::optional<std::string> found = address;
      co_return found;
    };
    start(showLanSharingDialog(&d.window, s.settings, std::move(services)), "lan_sharing_dialog");
  }
  bool switchedOn() const { return d.keyed<QAbstractButton>("lan_sharing_switch")->isChecked(); }
  void storeCreds(const std::string& user, const std::string& pass) {
    creds.entries = {{"lan_proxy_user", user}, {"lan_proxy_pass", pass}};
  }
  QString storedPass() const {
    auto it = creds.entries.find("lan_proxy_pass");
    return it == creds.entries.end() ? QString() : QString::fromStdString(it->second);
  }

  test::MemoryCredsStorage creds;
  bool connected = false;
  std::optional<std::string> address;
  std::optional<Completer<void>> addressLater;
};

TEST_F(LanSharingDialogTest, FirstUseCreatesCredentialsWhenSwitchedOnAndSavesThem) {
  open();
  EXPECT_FALSE(switchedOn());
  EXPECT_FALSE(d.shown("lan_sharing_details"));
  d.tap("lan_sharing_switch");
  EXPECT_TRUE(switchedOn());
  ASSERT_TRUE(d.shown("lan_sharing_details"));
  EXPECT_EQ(d.text("lan_sharing_user"), QStringLiteral("tessoran"));
  EXPECT_EQ(d.text("lan_sharing_password"), kBullet.repeated(26));
  EXPECT_TRUE(creds.entries.empty()) << "nothing is stored before Save";

  d.tap("lan_sharing_password_visibility");
  const QString pass = d.text("lan_sharing_password");
  ASSERT_EQ(pass.size(), 26);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z2-7]{26}$")).match(pass).hasMatch()) << pass.toStdString();
  EXPECT_EQ(d.keyed<QToolButton>("lan_sharing_password_visibility")->toolTip(), QStringLiteral("hide"));
  EXPECT_EQ(d.text("lan_sharing_socks_url"), QStringLiteral("socks5://tessoran:%1@<LAN_IP>:21080").arg(pass));
  EXPECT_EQ(d.text("lan_sharing_http_url"), QStringLiteral("http://tessoran:%1@<LAN_IP>:21081").arg(pass));
  EXPECT_TRUE(d.text("lan_sharing_address").startsWith(QStringLiteral("Not detected")));
  EXPECT_FALSE(d.shown("lan_sharing_address_copy")) << "nothing to copy";

  d.tap("lan_sharing_save");
  EXPECT_TRUE(finish());
  EXPECT_EQ(creds.entries["lan_proxy_user"], "tessoran");
  EXPECT_EQ(storedPass(), pass);
  EXPECT_EQ(s.prefs.getBool(keys::kLanProxyEnabled), true);
  EXPECT_EQ(d.toast(), QStringLiteral("LAN proxy settings saved"));

  // While connected, new credentials need a reconnect.
  connected = true;
  open();
  EXPECT_TRUE(switchedOn());
  d.tap("lan_sharing_regenerate");
  d.tap("lan_sharing_save");
  EXPECT_TRUE(finish());
  EXPECT_NE(storedPass(), pass);
  EXPECT_EQ(d.toast(),
            QStringLiteral("Saved. You're currently connected — reconnect for the new credentials to take effect."));

  // Unchanged credentials while connected: only the switch is stored, and no reconnect is asked for.
  test::SettingsDialogDriver::clearToast();
  creds.failWrites = true;
  open();
  d.tap("lan_sharing_switch");
  d.tap("lan_sharing_save");
  EXPECT_TRUE(finish());
  EXPECT_EQ(s.prefs.getBool(keys::kLanProxyEnabled), false);
  EXPECT_EQ(d.toast(), QStringLiteral("LAN proxy settings saved"));
}

TEST_F(LanSharingDialogTest, CancelStoresNothing) {
  open();
  d.tap("lan_sharing_switch");
  d.tap("lan_sharing_regenerate");
  d.tap("lan_sharing_cancel");
  EXPECT_FALSE(finish());
  EXPECT_TRUE(creds.entries.empty());
  EXPECT_FALSE(s.prefs.contains(keys::kLanProxyEnabled));
  open();
  EXPECT_FALSE(switchedOn());
  d.tap("lan_sharing_cancel");
  finish();
}

TEST_F(LanSharingDialogTest, SwitchedOnWithoutAPasswordGetsOneAtOpening) {
  test::waitFor(s.settings.setLanProxyEnabled(true));
  creds.entries = {{"lan_proxy_user", "alice"}};
  open();
  EXPECT_TRUE(switchedOn());
  EXPECT_EQ(d.text("lan_sharing_user"), QStringLiteral("tessoran"));
  EXPECT_EQ(d.text("lan_sharing_password"), kBullet.repeated(26));
  d.tap("lan_sharing_save");
  EXPECT_TRUE(finish());
  EXPECT_EQ(creds.entries["lan_proxy_user"], "tessoran");
  EXPECT_EQ(storedPass().size(), 26);
}

TEST_F(LanSharingDialogTest, TheStoredPasswordIsMaskedAndCopiedInFull) {
  test::waitFor(s.settings.setLanProxyEnabled(true));
  test::waitFor(s.settings.setLocalProxyPorts(30000, 30001));
  for (const auto& [length, bullets] : {std::pair{5, 8}, std::pair{12, 12}, std::pair{40, 26}}) {
    SCOPED_TRACE(length);
    const std::string pass(static_cast<std::size_t>(length), 'p');
    storeCreds("alice", pass);
    open();
    EXPECT_EQ(d.text("lan_sharing_password"), kBullet.repeated(bullets));
    EXPECT_EQ(d.text("lan_sharing_socks_url"),
              QStringLiteral("socks5://alice:%1@<LAN_IP>:30000").arg(kBullet.repeated(bullets)));
    const QString full = QStringLiteral("socks5://alice:%1@<LAN_IP>:30000").arg(QString::fromStdString(pass));
    d.tap("lan_sharing_socks_url_copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), full);
    EXPECT_EQ(d.toast(), QStringLiteral("Copied to clipboard"));
    d.tap("lan_sharing_password_copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(pass));
    d.tap("lan_sharing_cancel");
    EXPECT_FALSE(finish());
  }
}

TEST_F(LanSharingDialogTest, TheLanAddressFillsInWhenItArrives) {
  storeCreds("alice", "SECRET");
  address = "192.168.1.20";
  addressLater.emplace();
  open();
  d.tap("lan_sharing_switch");
  d.tap("lan_sharing_password_visibility");
  EXPECT_EQ(d.text("lan_sharing_http_url"), QStringLiteral("http://alice:SECRET@<LAN_IP>:21081"));
  addressLater->complete();
  test::drainEvents();
  EXPECT_EQ(d.text("lan_sharing_address"), QStringLiteral("192.168.1.20"));
  EXPECT_EQ(d.text("lan_sharing_http_url"), QStringLiteral("http://alice:SECRET@192.168.1.20:21081"));
  d.tap("lan_sharing_address_copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("192.168.1.20"));
  d.tap("lan_sharing_cancel");
  EXPECT_FALSE(finish());
}

TEST_F(LanSharingDialogTest, RefusedCredentialsKeepTheDialogOpenAndTheSwitchUnchanged) {
  for (const char* language : {"en_US", "zh_CN"}) {
    SCOPED_TRACE(language);
    test::setLanguage(&d.window, language);
    creds.failWrites = true;
    open();
    d.tap("lan_sharing_switch");
    d.tap("lan_sharing_save");
    ASSERT_NE(d.dialog(), nullptr) << "still open";
    const QString expected = language[0] == 'z' ? QStringLiteral("保存失败，请重试\n诊断码：KQ-")
                                                : QStringLiteral("Save failed. Please retry.\nDiagnostic code: KQ-");
    EXPECT_TRUE(d.toast().startsWith(expected)) << d.toast().toStdString();
    EXPECT_FALSE(s.settings.lanProxyEnabled()) << "nothing after the refused step is stored";
    EXPECT_TRUE(switchedOn());
    EXPECT_TRUE(d.enabled("lan_sharing_save"));

    creds.failWrites = false;
    d.tap("lan_sharing_save");
    EXPECT_TRUE(finish());
    EXPECT_EQ(s.prefs.getBool(keys::kLanProxyEnabled), true);
    EXPECT_EQ(storedPass().size(), 26);
    // Back to the first use for the next language.
    test::waitFor(s.settings.setLanProxyEnabled(false));
    creds.entries.clear();
    test::SettingsDialogDriver::clearToast();
  }
}

TEST_F(LanSharingDialogTest, Screenshots) {
  storeCreds("tessoran", "Q5XK2MZJ7WBHN4RT6YCVDPLAEG");
  address = "192.168.1.20";
  for (const test::ScreenshotLook& look : test::kScreenshotLooks) {
    lookLike(look);
    open();
    d.tap("lan_sharing_switch");
    d.screenshot(QStringLiteral("lan_sharing_%1").arg(QString::fromLatin1(look.name)));
    d.tap("lan_sharing_cancel");
    finish();
  }
}

}  // namespace
}  // namespace kq
