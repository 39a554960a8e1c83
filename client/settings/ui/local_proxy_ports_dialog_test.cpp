// The local proxy ports dialog offscreen over settings in a temporary preferences file, typed into
// with key events: the checks while typing, saving and resetting, a store that refuses, and
// screenshots of the light, dark and Arabic dialog.
#include "client/settings/ui/local_proxy_ports_dialog.h"

#include <gtest/gtest.h>

#include "client/settings/settings_keys.h"
#include "client/settings/ui/testing/settings_dialog_driver.h"

namespace kq {
namespace {

namespace keys = settings_keys;

constexpr const char* kSocks = "local_proxy_socks_port";
constexpr const char* kHttp = "local_proxy_http_port";

class LocalProxyPortsDialogTest : public test::SettingsDialogTest<bool> {
 protected:
  void open() { start(showLocalProxyPortsDialog(&d.window, s.settings), "local_proxy_ports_dialog"); }
  std::optional<std::int64_t> stored(const char* key) { return s.prefs.getInt(key); }
};

TEST_F(LocalProxyPortsDialogTest, TheFieldsAreCheckedAsTheyAreTyped) {
  const QString invalid = QStringLiteral("Port must be within 1024-65535");
  const QString differ = QStringLiteral("SOCKS5 and HTTP ports must differ");
  struct Case {
    const char* name;
    const char *socks, *http;
    QString shownSocks;  // what the field holds after the typing
    QString socksError, httpError;
    bool canSave;
  };
  const Case cases[] = {
      {"below the range", "1023", "21081", QStringLiteral("1023"), invalid, {}, false},
      {"above the range", "65536", "21081", QStringLiteral("65536"), invalid, {}, false},
      {"six digits are cut to five", "210800", "21081", QStringLiteral("21080"), {}, {}, true},
      {"empty", "", "21081", {}, {}, {}, false},
      {"letters are refused by the field", "abc", "21081", {}, {}, {}, false},
      {"digits among letters are kept", "3x0y0z00", "21081", QStringLiteral("30000"), {}, {}, true},
      {"equal ports", "30000", "30000", QStringLiteral("30000"), differ, differ, false},
      {"invalid before equal", "1023", "1023", QStringLiteral("1023"), invalid, invalid, false},
      {"the bounds", "1024", "65535", QStringLiteral("1024"), {}, {}, true},
  };
  open();
  EXPECT_EQ(d.text(kSocks), QStringLiteral("21080"));
  EXPECT_EQ(d.text(kHttp), QStringLiteral("21081"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.retype(kSocks, QString::fromLatin1(c.socks));
    d.retype(kHttp, QString::fromLatin1(c.http));
    EXPECT_EQ(d.text(kSocks), c.shownSocks);
    EXPECT_EQ(d.error(kSocks), c.socksError);
    EXPECT_EQ(d.error(kHttp), c.httpError);
    EXPECT_EQ(d.enabled("local_proxy_ports_save"), c.canSave);
    EXPECT_TRUE(d.enabled("local_proxy_ports_reset"));
  }
  d.tap("local_proxy_ports_cancel");
  EXPECT_FALSE(finish());
  EXPECT_FALSE(stored(keys::kLocalSocksPort));
  EXPECT_FALSE(stored(keys::kLocalHttpPort));
  EXPECT_EQ(d.toast(), QString());
}

TEST_F(LocalProxyPortsDialogTest, AValidPairIsSavedWithTheSwitchAndShownAgain) {
  open();
  d.retype(kSocks, QStringLiteral("30000"));
  d.retype(kHttp, QStringLiteral("30001"));
  d.tap("local_proxy_socks_switch");
  d.tap("local_proxy_ports_save");
  EXPECT_TRUE(finish());
  EXPECT_EQ(stored(keys::kLocalSocksPort), 30000);
  EXPECT_EQ(stored(keys::kLocalHttpPort), 30001);
  EXPECT_FALSE(s.settings.enableSocksProxy());
  EXPECT_EQ(d.toast(), QStringLiteral("Ports saved"));

  open();
  EXPECT_EQ(d.text(kSocks), QStringLiteral("30000"));
  EXPECT_EQ(d.text(kHttp), QStringLiteral("30001"));
  EXPECT_FALSE(d.keyed<QAbstractButton>("local_proxy_socks_switch")->isChecked());
  // Saving the same switch value writes only the ports.
  d.tap("local_proxy_ports_save");
  EXPECT_TRUE(finish());
  EXPECT_FALSE(s.settings.enableSocksProxy());
}

TEST_F(LocalProxyPortsDialogTest, ResetRemovesBothPortsAndLeavesTheSwitch) {
  test::waitFor(s.settings.setLocalProxyPorts(30000, 30001));
  open();
  d.tap("local_proxy_socks_switch");
  d.tap("local_proxy_ports_reset");
  EXPECT_TRUE(finish());
  EXPECT_FALSE(s.prefs.contains(keys::kLocalSocksPort));
  EXPECT_FALSE(s.prefs.contains(keys::kLocalHttpPort));
  EXPECT_FALSE(s.prefs.contains(keys::kEnableSocksProxy));
  EXPECT_TRUE(s.settings.enableSocksProxy());
  EXPECT_EQ(s.settings.localSocksPort(), 21080);
  EXPECT_EQ(d.toast(), QStringLiteral("Ports reset"));
}

TEST_F(LocalProxyPortsDialogTest, ARefusedWriteKeepsTheDialogOpenAndTheOldPorts) {
  test::waitFor(s.settings.setLocalProxyPorts(30000, 30001));
  s.refuseWrites();
  for (const auto& [language, saveFailed, resetFailed] :
       {std::tuple{"en_US", "Save failed. Please retry.", "Reset failed. Please retry."},
        std::tuple{"zh_CN", "保存失败，请重试", "重置失败，请重试"}}) {
    SCOPED_TRACE(language);
    test::setLanguage(&d.window, language);
    open();
    d.retype(kSocks, QStringLiteral("40000"));
    d.retype(kHttp, QStringLiteral("40001"));
    d.tap("local_proxy_ports_save");
    ASSERT_NE(d.dialog(), nullptr) << "still open";
    EXPECT_EQ(d.error(kSocks), QString::fromUtf8(saveFailed));
    EXPECT_EQ(d.error(kHttp), QString());
    EXPECT_TRUE(d.enabled("local_proxy_ports_save")) << "the user may retry";
    EXPECT_EQ(s.settings.localSocksPort(), 30000);
    EXPECT_EQ(s.settings.localHttpPort(), 30001);
    // A field's own error goes first; the failure comes back once the field is fine again.
    d.retype(kSocks, QStringLiteral("1023"));
    EXPECT_NE(d.error(kSocks), QString::fromUtf8(saveFailed));
    d.retype(kSocks, QStringLiteral("40000"));
    EXPECT_EQ(d.error(kSocks), QString::fromUtf8(saveFailed));

    d.tap("local_proxy_ports_reset");
    ASSERT_NE(d.dialog(), nullptr);
    EXPECT_EQ(d.error(kSocks), QString::fromUtf8(resetFailed));
    EXPECT_EQ(s.settings.localSocksPort(), 30000);
    d.tap("local_proxy_ports_cancel");
    EXPECT_FALSE(finish());
    EXPECT_EQ(d.toast(), QString());
  }
}

TEST_F(LocalProxyPortsDialogTest, Screenshots) {
  for (const test::ScreenshotLook& look : test::kScreenshotLooks) {
    lookLike(look);
    open();
    d.retype(kSocks, QStringLiteral("1023"));
    d.screenshot(QStringLiteral("local_proxy_ports_%1").arg(QString::fromLatin1(look.name)));
    d.tap("local_proxy_ports_cancel");
    finish();
  }
}

}  // namespace
}  // namespace kq
