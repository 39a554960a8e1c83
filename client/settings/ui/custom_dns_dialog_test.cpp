// The custom DNS dialog offscreen over settings in a temporary preferences file, typed into with
// key events: what is stored, what is refused and where the refusal shows, a store that fails, and
// screenshots of the light, dark and Arabic dialog.
#include "client/settings/ui/custom_dns_dialog.h"

#include <gtest/gtest.h>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/settings/settings_keys.h"
#include "client/settings/ui/testing/settings_dialog_driver.h"

namespace kq {
namespace {

namespace keys = settings_keys;

// These match the keys the dialog gives its fields; the driver finds the fields by them.
constexpr const char* kFirst = "custom_dns_server_1";
constexpr const char* kSecond = "custom_dns_server_2";

class CustomDnsDialogTest : public test::SettingsDialogTest<bool> {
 protected:
  void open() { start(showCustomDnsDialog(&d.window, s.settings), "custom_dns_dialog"); }
  // Reads the preferences directly, past the service, and so tells a removed key (no value) from a
  // stored list.
  std::optional<std::vector<std::string>> stored() { return s.prefs.getStringList(keys::kCustomDnsServers); }
};

TEST_F(CustomDnsDialogTest, AcceptedEntriesAreStoredTrimmedInFieldOrder) {
  using List = std::vector<std::string>;
  struct Case {
    const char *first, *second;
    std::optional<List> expected;  // none: the key is removed
  };
  const Case cases[] = {
      {"  1.1.1.1  ", "", List{"1.1.1.1"}},
      {"", "8.8.8.8", List{"8.8.8.8"}},
      {"2001:db8::1", "::1", List{"2001:db8::1", "::1"}},
      {"0.0.0.0", "255.255.255.255", List{"0.0.0.0", "255.255.255.255"}},
      {"::", " ", List{"::"}},
      {"", "", std::nullopt},
  };
  // Fills both fields for the first case, so a second server left behind by mistake would show up
  // in the stored list.
  test::waitFor(s.settings.setCustomDnsServers({"9.9.9.9", "149.112.112.112"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    open();
    d.retype(kFirst, QString::fromLatin1(c.first));
    d.retype(kSecond, QString::fromLatin1(c.second));
    d.tap("custom_dns_save");
    ASSERT_EQ(d.dialog(), nullptr);
    EXPECT_TRUE(finish());
    EXPECT_EQ(stored(), c.expected);
    // The service has to agree with the file; a removed key reads as an empty list there.
    EXPECT_EQ(s.settings.customDnsServers(), c.expected.value_or(List{}));
  }
  // The last case leaves both fields empty, which must remove the key rather than store an empty
  // list.
  EXPECT_FALSE(s.prefs.contains(keys::kCustomDnsServers));
}

TEST_F(CustomDnsDialogTest, TheFirstInvalidEntryIsNamedUnderTheFirstFieldAndNothingIsStored) {
  struct Case {
    const char* language;
    const char *first, *second;
    QString error;
  };
  // Refused are an address with a port, a part above 255, a leading zero, a host name and
  // malformed IPv6. The entry "  abc " is quoted without its blanks, and of two bad entries the
  // first is named.
  const Case cases[] = {
      {"en_US", "1.1.1.1:53", "", QStringLiteral("\"1.1.1.1:53\" is not a valid IP address")},
      {"en_US", "256.1.1.1", "", QStringLiteral("\"256.1.1.1\" is not a valid IP address")},
      {"en_US", "01.2.3.4", "", QStringLiteral("\"01.2.3.4\" is not a valid IP address")},
      {"en_US", "dns.google", "", QStringLiteral("\"dns.google\" is not a valid IP address")},
      {"en_US", ":::", "", QStringLiteral("\":::\" is not a valid IP address")},
      {"en_US", "1.1.1.1", "  abc ", QStringLiteral("\"abc\" is not a valid IP address")},
      {"en_US", "bad", "worse", QStringLiteral("\"bad\" is not a valid IP address")},
      {"zh_CN", "1.1.1.1", "abc", QStringLiteral("\"abc\" 不是合法的 IP 地址")},
  };
  // With a known value in the store, an unchanged setting can be told from one that was removed or
  // overwritten.
  test::waitFor(s.settings.setCustomDnsServers({"9.9.9.9"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    // Has to come before open(), because the dialog picks its language when it is created.
    test::setLanguage(&d.window, c.language);
    open();
    d.retype(kFirst, QString::fromLatin1(c.first));
    d.retype(kSecond, QString::fromLatin1(c.second));
    d.tap("custom_dns_save");
    ASSERT_NE(d.dialog(), nullptr) << "still open";
    EXPECT_EQ(d.error(kFirst), c.error);
    EXPECT_EQ(d.error(kSecond), QString());
    EXPECT_EQ(stored(), std::vector<std::string>{"9.9.9.9"});
    // Typing in either field clears the message.
    d.retype(kSecond, QStringLiteral("x"));
    EXPECT_EQ(d.error(kFirst), QString());
    d.tap("custom_dns_cancel");
    EXPECT_FALSE(finish());
  }
}

TEST_F(CustomDnsDialogTest, OpensWithTheFirstTwoStoredEntries) {
  // Three entries do not fit through the dialog, so they go straight into the preferences, and
  // load() makes the service read them.
  s.prefs.setStringList(keys::kCustomDnsServers, {"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  test::waitFor(s.settings.load());
  open();
  EXPECT_EQ(d.text(kFirst), QStringLiteral("1.1.1.1"));
  EXPECT_EQ(d.text(kSecond), QStringLiteral("8.8.8.8"));
  d.dialog()->reject();
  EXPECT_FALSE(finish());
  // The third entry, which the dialog never showed, is still there.
  EXPECT_EQ(stored()->size(), 3u) << "a dismissed dialog stores nothing";
}

TEST_F(CustomDnsDialogTest, AFailingStoreKeepsTheDialogOpenAndReachesTheErrorHandler) {
  std::vector<std::string> reported;
  setDetachedErrorHandler([&](std::exception_ptr error, const std::string&) { reported.push_back(errorText(error)); });
  // Comes before the dialog opens, so that its save is the write that fails.
  s.refuseWrites();
  open();
  d.retype(kFirst, QStringLiteral("1.1.1.1"));
  d.tap("custom_dns_save");
  ASSERT_NE(d.dialog(), nullptr);
  EXPECT_EQ(d.error(kFirst), QStringLiteral("Save failed. Please retry."));
  // One failed save is reported once, besides being shown in the dialog.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("Could not write preference settings_custom_dns_servers"), std::string::npos)
      << reported[0];
  // The handler refers to the local vector above, so it must not stay installed after the test.
  setDetachedErrorHandler({});
  d.tap("custom_dns_cancel");
  EXPECT_FALSE(finish());
}

TEST_F(CustomDnsDialogTest, Screenshots) {
  for (const test::ScreenshotLook& look : test::kScreenshotLooks) {
    lookLike(look);
    open();
    d.retype(kFirst, QStringLiteral("1.1.1.1"));
    // A host name is refused, so the dialog stays open and the picture includes the error message.
    d.retype(kSecond, QStringLiteral("dns.google"));
    d.tap("custom_dns_save");
    d.screenshot(QStringLiteral("custom_dns_%1").arg(QString::fromLatin1(look.name)));
    d.tap("custom_dns_cancel");
    finish();
  }
}

}  // namespace
}  // namespace kq
