// The port conflict dialog and the shell's answer to it, offscreen over settings in a temporary
// preferences file: the message with and without the program's name, the ports dialog behind
// "Change in Settings", a replacement port found by binding real sockets, no port to be found, a
// store that refuses, and screenshots of the light, dark and Arabic dialog.
#include "client/settings/ui/port_conflict_dialog.h"

#include <gtest/gtest.h>

#include "client/connection/port_probe.h"
#include "client/settings/settings_keys.h"
#include "client/settings/testing/memory_creds_storage.h"
#include "client/settings/ui/testing/settings_dialog_driver.h"

namespace kq {
namespace {

namespace keys = settings_keys;

// Ends both English wordings of the message, after the sentence that names the ports.
const QString kAutomatic = QStringLiteral(
    "In proxy-only mode other software may be set to use this port, so it is not changed automatically.");

// Runs the handler with finders that note each query in asked, so a test can check what was
// searched for as well as that no search took place.
class PortConflictDialogTest : public test::SettingsDialogTest<void> {
 protected:
  // The owner is fixed because the wording has its own test, and creds takes the place of the
  // default storage. A test then presses a button or dismisses the dialog, and calls finish()
  // before it looks at the outcome.
  void handle(std::vector<int> ports, FreePortFinder finder) {
    PortConflictServices services{std::move(finder), &creds};
    start(handlePortConflict(&d.window, s.settings, PortConflictPrompt{std::move(ports), "nginx.exe", {}},
                             std::move(services)),
          "port_conflict_dialog");
  }

  // The connection service's search over the loopback interface, recording what was asked.
  FreePortFinder realSearch() {
    // The lambda writes to the fixture, which must therefore outlive the finder. Which port it
    // returns depends on what is free on the machine, so the tests compare with the stored
    // settings instead of fixed numbers.
    return [this](FreePortQuery query) -> QCoro::Task<std::optional<int>> {
      asked.push_back(query);
      co_return findFreePort(query.base, query.reserved, query.bindAllIpv4, query.probeSharedBind);
    };
  }
  // Answers as if no port were free but still notes the query. It also suits tests that expect no
  // search, as it opens no sockets.
  FreePortFinder noPort() {
    return [this](FreePortQuery query) -> QCoro::Task<std::optional<int>> {
      asked.push_back(query);
      co_return std::nullopt;
    };
  }

  test::MemoryCredsStorage creds;
  // Queries in the order they were made, so the size is the number of searches.
  std::vector<FreePortQuery> asked;
};

// Covers trimming of the name, a blank name that counts as unknown, and markup in a name that must
// appear literally. Calling showPortConflictDialog() directly also shows that a dismissal yields
// no choice.
TEST_F(PortConflictDialogTest, TheMessageNamesTheProgramWhenItIsKnown) {
  struct Case {
    const char* language;
    std::optional<std::string> owner;
    std::vector<int> ports;
    QString title, message;
  };
  const Case cases[] = {
      {"en_US", "  nginx.exe ", {21080, 21081}, QStringLiteral("Local proxy port in use"),
       QStringLiteral("\"nginx.exe\" is using local proxy port 21080, 21081. ") + kAutomatic},
      {"en_US", std::nullopt, {21081}, QStringLiteral("Local proxy port in use"),
       QStringLiteral("Another program is using local proxy port 21081. ") + kAutomatic},
      {"en_US", " \t", {21080}, QStringLiteral("Local proxy port in use"),
       QStringLiteral("Another program is using local proxy port 21080. ") + kAutomatic},
      {"zh_CN", "<b>clash</b>", {21080}, QStringLiteral("本地代理端口被占用"),
       QStringLiteral("“<b>clash</b>”正在占用本地代理端口 21080。仅代理模式下其他软件可能设置了这个端口，所以不会自动更换。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    // Set before the dialog is opened, because its texts are picked from the locale while it is
    // being built.
    test::setLanguage(&d.window, c.language);
    QCoro::Task<std::optional<LocalPortConflictChoice>> asking =
        showPortConflictDialog(&d.window, PortConflictPrompt{c.ports, c.owner, {}});
    test::drainEvents();
    EXPECT_EQ(d.text("port_conflict_title"), c.title);
    EXPECT_EQ(d.text("port_conflict_message"), c.message);
    EXPECT_EQ(d.keyed<QLabel>("port_conflict_message")->textFormat(), Qt::PlainText) << "a program name is not markup";
    d.dialog()->reject();  // dismissed
    EXPECT_EQ(test::waitFor(std::move(asking)), std::nullopt);
  }
}

// Takes the settings path: the 30001 typed into the second dialog is stored and the finder is not
// asked.
TEST_F(PortConflictDialogTest, ChangeInSettingsOpensThePortsDialog) {
  handle({21081}, noPort());
  d.tap("port_conflict_open_settings");
  ASSERT_NE(d.keyed("local_proxy_ports_dialog"), nullptr);
  d.retype("local_proxy_http_port", QStringLiteral("30001"));
  d.tap("local_proxy_ports_save");
  finish();
  EXPECT_EQ(s.settings.localHttpPort(), 30001);
  EXPECT_TRUE(asked.empty());
}

// Only 21081 is occupied, so there is one search. It starts from 21081 with both current ports
// reserved, which rules out 21080 and 21081 as results. The SOCKS port is written too, with its
// old value.
TEST_F(PortConflictDialogTest, AnotherPortForTheHttpPortChangesOnlyThatOne) {
  handle({21081}, realSearch());
  d.tap("port_conflict_use_another_port");
  finish();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].base, 21081);
  EXPECT_EQ(asked[0].reserved, (std::set<int>{21080, 21081}));
  EXPECT_FALSE(asked[0].bindAllIpv4);
  EXPECT_FALSE(asked[0].probeSharedBind) << "the HTTP listener takes no UDP";
  const int http = s.settings.localHttpPort();
  EXPECT_NE(http, 21081);
  EXPECT_NE(http, 21080);
  EXPECT_EQ(s.prefs.getInt(keys::kLocalSocksPort), 21080);
  EXPECT_EQ(s.prefs.getInt(keys::kLocalHttpPort), http);
  EXPECT_EQ(d.toast(),
            QStringLiteral("Switched to local proxy port %1. Point other software at the new port.").arg(http));
}

// 21080 is listed twice but searched for once. SOCKS goes first, and its new port joins the
// reserved set of the HTTP query, so the two listeners cannot end up on the same number.
TEST_F(PortConflictDialogTest, BothPortsMoveToDistinctFreePorts) {
  handle({21080, 21081, 21080}, realSearch());
  d.tap("port_conflict_use_another_port");
  finish();
  ASSERT_EQ(asked.size(), 2u) << "each conflicting port once";
  EXPECT_TRUE(asked[0].probeSharedBind) << "the SOCKS listener also takes UDP";
  const int socks = s.settings.localSocksPort(), http = s.settings.localHttpPort();
  EXPECT_TRUE(asked[1].reserved.count(socks)) << "the new SOCKS port is not offered twice";
  EXPECT_NE(socks, http);
  EXPECT_EQ(d.toast(),
            QStringLiteral("Switched to local proxy port %1, %2. Point other software at the new port.")
                .arg(socks)
                .arg(http));
}

// With LAN sharing on, the query covers all IPv4 interfaces and leaves out the shared probe,
// although it is the SOCKS port that is sought. Both port keys must stay absent afterwards: not
// even the old values are written.
TEST_F(PortConflictDialogTest, NoFreePortKeepsThePortsAndWarns) {
  // LAN exposure with stored credentials: the search must find ports free on every interface.
  test::waitFor(s.settings.setLanProxyEnabled(true));
  creds.entries = {{"lan_proxy_user", "tessoran"}, {"lan_proxy_pass", "SECRET"}};
  handle({21080}, noPort());
  d.tap("port_conflict_use_another_port");
  finish();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].bindAllIpv4);
  EXPECT_FALSE(asked[0].probeSharedBind);
  EXPECT_FALSE(s.prefs.contains(keys::kLocalSocksPort));
  EXPECT_FALSE(s.prefs.contains(keys::kLocalHttpPort));
  EXPECT_EQ(d.toast(), QStringLiteral("No free port was found. Change the port in Settings → Local Proxy."));
}

// Here a port is found but cannot be stored, so the HTTP port must still read 21081. Only the
// start of the toast is compared, as the rest belongs to the diagnostic code.
TEST_F(PortConflictDialogTest, ARefusedStoreSaysNothingChanged) {
  s.refuseWrites();
  handle({21081}, realSearch());
  d.tap("port_conflict_use_another_port");
  finish();
  EXPECT_EQ(s.settings.localHttpPort(), 21081);
  EXPECT_TRUE(d.toast().startsWith(QStringLiteral("Save failed. Please retry.\nDiagnostic code: KQ-")))
      << d.toast().toStdString();
}

// Two ways to end without acting: the first half dismisses the dialog, the second presses a button
// after the shell is gone. In both, an empty asked proves that no search was started.
TEST_F(PortConflictDialogTest, DismissedOrGoneDoesNothing) {
  handle({21081}, realSearch());
  d.dialog()->reject();
  finish();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(s.prefs.contains(keys::kLocalHttpPort));

  // A shell that went away while asking: the choice is not acted on.
  auto* shell = new QWidget(&d.window);
  shell->show();
  PortConflictServices services{realSearch(), &creds};
  QCoro::Task<void> handling = handlePortConflict(shell, s.settings, PortConflictPrompt{{21081}, {}, {}}, services);
  test::drainEvents();
  QAbstractButton* another = d.keyed<QAbstractButton>("port_conflict_use_another_port");
  ASSERT_NE(another, nullptr);
  // The click comes after this deletion, so the dialog and its button must not be owned by the
  // shell. The handler then has to finish by itself, or the wait below would not end.
  delete shell;
  another->click();
  test::waitFor(std::move(handling));
  EXPECT_TRUE(asked.empty());
}

// The look is set before each dialog is built, since colours and texts are picked at that moment.
// Each round dismisses its dialog and waits for the handler, so the next one starts afresh.
TEST_F(PortConflictDialogTest, Screenshots) {
  for (const test::ScreenshotLook& look : test::kScreenshotLooks) {
    lookLike(look);
    handle({21080, 21081}, noPort());
    d.screenshot(QStringLiteral("port_conflict_%1").arg(QString::fromLatin1(look.name)));
    d.dialog()->reject();
    finish();
  }
}

}  // namespace
}  // namespace kq
