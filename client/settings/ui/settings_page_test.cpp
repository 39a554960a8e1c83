/*
 * Drives the settings page through taps and settings changes and checks what it draws and calls.
 * The fixture puts a real SettingsService on a preferences file in a temporary directory and
 * replaces the core, the session, the dialogs and the shell with fields and recorders. A test sets
 * those fields, calls open() for a new page, finds widgets by object name and compares. Separate
 * tests run readSettingsCoreFacts() on cores loaded from build directories and check the chain
 * subtitle functions. The last test goes through themes, languages and widths and saves
 * screenshots.
 */
#include "client/settings/ui/settings_page.h"

#include <gtest/gtest.h>

#include <deque>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/core/zuvavoroz.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/language_selector.h"
#include "client/settings/ui/local_proxy_status_tile.h"
#include "client/settings/ui/settings_rows.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// An outbound_chain value that parses as a chain of TCP hops. tcpChain(false) differs in the tcp
// flag alone, so a case that uses it shows that this flag is enough to hide the chain section.
Json tcpChain(bool tcp = true) {
  return {{"schema_version", "1.0"}, {"supported", true}, {"config_field", "proxySettings.tag"}, {"max_hops", 2},
          {"tcp", tcp}, {"udp", false}, {"fail_closed", true}, {"udp_exit_protocols", Json::array()}};
}

// A value that supportsTransactionalEgressSwitch() accepts under the transactional_egress_switch
// key. One key more and it is refused, so keep the set of keys exact.
Json transactionalSwitch() {
  return {{"schema_version", 1}, {"preserves_existing_flows", true}, {"preflight", true},
          {"ordered_endpoint_generation", true}, {"durable_reconciliation", true}};
}

// A dialog that stays open until the test answers it.
struct DialogGate {
  int opens = 0;
  // One entry for each dialog still open, oldest first; answer() takes them in that order.
  std::deque<Completer<bool>> pending;
  // The future is taken into the coroutine's frame before the wait, so answer() can move the
  // completer out of the queue while this is suspended.
  QCoro::Task<bool> open() {
    ++opens;
    pending.emplace_back();
    SharedTask<bool> answer = pending.back().future();
    co_return co_await answer.get();
  }
  // The opener captures the gate by pointer, so the gate must outlive the pages that were given
  // it.
  SettingsDialogOpener opener() {
    return [this](QWidget*) { return open(); };
  }
  // Needs an open dialog, since front() of an empty deque is undefined. The completer leaves the
  // queue before it completes, because the resumed code may open another dialog and change the
  // queue. Draining the events lets the page's coroutine run on before the test looks at the
  // result.
  void answer(bool saved) {
    Completer<bool> next = std::move(pending.front());
    pending.pop_front();
    next.complete(saved);
    test::drainEvents();
  }
};

class SettingsPageTest : public ::testing::Test {
 protected:
  // dir, prefs and settings are declared in this order because each is made from the one before
  // it.
  SettingsPageTest()
      : prefs(dir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
    test::applyBuiltInTheme(true);
  }
  // The window goes first, by hand, so that the events left behind are drained while the settings,
  // gates and recorders still exist.
  ~SettingsPageTest() override {
    window.reset();
    test::drainEvents();
  }

  // The lambdas read the fixture's fields when they are called, so a test can change connected,
  // ports or chain after open() and the page sees it. openLanSharing and entryPool stay unset.
  SettingsPageParts parts() {
    SettingsPageParts p;
    p.settings = &settings;
    p.readCore = [this] {
      if (coreFails) throw std::runtime_error("ZuvavOroz not initialized");
      return core;
    };
    p.session.isConnected = [this] { return connected; };
    p.session.watch = [this](std::function<void(bool)> onChange) { return running.subscribe(std::move(onChange)); };
    p.session.activePorts = [this] { return ports; };
    p.chainExit = [this] { return chain; };
    p.openChainProxy = [this](QWidget*, OutboundChainCapability capability) {
      chainCapabilities.push_back(capability);
      return chainDialog.open();
    };
    p.openPortsDialog = portsDialog.opener();
    p.openCustomDns = dnsDialog.opener();
    return p;
  }
  // Reads the stored values at the time of the call, as open() makes a new page. No handler for
  // bundle runtime details is set.
  SettingsPageInputs inputs() {
    SettingsPageInputs in;
    in.language = settings.language().value_or("auto");
    in.notifications = settings.notifications();
    in.autoConnect = settings.autoConnect();
    in.killSwitch = settings.killSwitch();
    in.routingRulesSupported = rulesSupported;
    in.onTunnelModeChanged = [this](TunnelMode mode) { modeCalls.push_back(mode); };
    in.onLanguageChanged = [this](const std::string& code) { languageCalls.push_back(code); };
    // The switches are stored as the shell stores them.
    in.onAutoConnectChanged = [this](bool on) {
      autoConnectCalls.push_back(on);
      // Waits until the value is stored, so a test can check the settings right after the tap.
      test::waitFor(settings.setAutoConnect(on));
    };
    in.onKillSwitchChanged = [this](bool on) {
      killSwitchCalls.push_back(on);
      test::waitFor(settings.setKillSwitch(on));
    };
    in.onNotificationsChanged = [this](bool on) {
      notificationCalls.push_back(on);
      test::waitFor(settings.setNotifications(on));
    };
    in.onPortsSaved = [this]() -> QCoro::Task<void> {
      ++portsSaved;
      co_return;
    };
    // Left empty when rulesOpenable is false, which is how a shell that cannot open the
    // subscriptions looks to the page.
    if (rulesOpenable) in.onOpenRuleSubscriptions = [this] { ++ruleOpens; };
    in.onOpenTools = [this] { ++toolOpens; };
    return in;
  }
  // Parts without settings count as not given, and the fixture's own are used. The previous page
  // is destroyed first, so two pages do not listen to the settings at once.
  SettingsPage& open(const char* language = "en", int width = 700, SettingsPageParts p = {}) {
    window.reset();
    window = std::make_unique<QWidget>();
    // Set before the page is made, because build() picks the titles in the constructor.
    test::setLanguage(window.get(), language);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page = new SettingsPage(inputs(), p.settings ? std::move(p) : parts(), window.get());
    layout->addWidget(page);
    window->resize(width, 1400);
    window->show();
    test::drainEvents();
    return *page;
  }

  // Finds a widget by its object name, and by its type when T is given. It returns null when the
  // name is missing or the widget is of another type.
  template <typename T = QWidget>
  T* keyed(const char* key) const {
    return window->findChild<T*>(QString::fromLatin1(key));
  }
  // False for a missing widget too. isVisibleTo() looks for hidden parents up to the window, so a
  // row in a hidden section counts as hidden, while one merely scrolled out of view counts as
  // shown.
  bool shown(const char* key) const {
    QWidget* w = keyed(key);
    return w && w->isVisibleTo(window.get());
  }
  QCheckBox* switchOf(const char* key) const { return keyed<SettingsToggleRow>(key)->toggle(); }
  std::string subtitle(const char* key) const {
    return keyed<PlainTextLabel>((std::string(key) + "_subtitle").c_str())->fullText().toStdString();
  }
  // The assertion leaves only this function: a missing key fails the test, but the lines after the
  // call still run.
  void tap(const char* key) {
    QWidget* w = keyed(key);
    ASSERT_NE(w, nullptr) << key;
    test::tapWidget(w);
    test::drainEvents();
  }
  // The card's key ends in the enum's name, so tun is looked up as "settings_tunnel_mode_tun".
  bool selectedCard(TunnelMode mode) const {
    const std::string_view name = enumName(mode);
    return keyed<TunnelModeCard>(("settings_tunnel_mode_" + std::string(name)).c_str())->selected();
  }

  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
  SettingsCoreFacts core;
  bool coreFails = false;
  bool connected = false;
  // The notice of a session going up or down. It is separate from connected, the answer to
  // isConnected(), so a test can let the two disagree.
  ObservableValue<bool> running{false};
  std::pair<int, int> ports{21080, 21081};
  ChainExitFacts chain;
  bool rulesSupported = true;
  bool rulesOpenable = true;
  DialogGate portsDialog, dnsDialog, chainDialog;
  std::vector<OutboundChainCapability> chainCapabilities;
  std::vector<TunnelMode> modeCalls;
  std::vector<std::string> languageCalls;
  std::vector<bool> autoConnectCalls, killSwitchCalls, notificationCalls;
  int portsSaved = 0, ruleOpens = 0, toolOpens = 0;
  std::unique_ptr<QWidget> window;
  // Owned by window, so it dangles after window.reset() until the next open().
  SettingsPage* page = nullptr;
};

// parts() leaves the pool out, so the card has to be asked for here. The pool is local to the test
// and would be destroyed before the fixture's window.
TEST_F(SettingsPageTest, TheDnsSectionHoldsTheFullEntryNetworkCard) {
  test::EntryPoolFixture entries;
  SettingsPageParts p = parts();
  p.entryPool = &entries.pool;
  open("en", 700, std::move(p));
  QWidget* section = keyed("settings_custom_dns_section");
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->findChild<QWidget*>(QStringLiteral("entry_network_panel")));
  EXPECT_TRUE(section->findChild<QWidget*>(QStringLiteral("entry_network_recheck")));
  window.reset();  // the card goes before its pool
}

TEST_F(SettingsPageTest, TheCoreCapabilitiesDecideTheCutoverSwitchTheStrictUdpSwitchAndTheChainSection) {
  // Stored as on for all the cases, so a switch shown as off proves that the page looks at the
  // core and not only at the stored value.
  test::waitFor(settings.setUdpFailLoud(true));
  // The first group of fields is what the core reports, the second what the page must show for it.
  struct Case {
    const char* name;
    bool fails;
    Json capabilities;  // null: none
    bool udpBound;
    bool chainShown, cutoverShown, strictEnabled, strictOn;
  };
  Json extraKey = transactionalSwitch();
  extraKey["rollback"] = true;
  // The first case says the UDP group is bound and still expects the switch disabled: readCore
  // throws, and the whole of its facts are lost. The last case has an empty capabilities object,
  // which shows that the UDP switch does not depend on capabilities.
  const Case cases[] = {
      {"no core", true, nullptr, true, false, false, false, false},
      {"capabilities unknown", false, nullptr, false, false, false, false, false},
      {"chain without TCP", false, Json{{"outbound_chain", tcpChain(false)}}, false, false, false, false, false},
      {"TCP chain", false, Json{{"outbound_chain", tcpChain()}}, false, true, false, false, false},
      {"transactional switch", false, Json{{"transactional_egress_switch", transactionalSwitch()}}, false, false, true,
       false, false},
      {"transactional switch with an extra key", false, Json{{"transactional_egress_switch", extraKey}}, false, false,
       false, false, false},
      {"UDP fail-loud bound", false, Json::object(), true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coreFails = c.fails;
    core = SettingsCoreFacts{c.capabilities.is_null() ? std::nullopt : std::optional<Json>(c.capabilities), c.udpBound};
    // The facts are read in the constructor, so each case needs a page of its own.
    open();
    EXPECT_EQ(shown("settings_header_chain_proxy"), c.chainShown);
    EXPECT_EQ(shown("settings_chain_proxy"), c.chainShown);
    EXPECT_EQ(shown("settings_toggle_hard_cutover"), c.cutoverShown);
    // Where the cutover row is shown it must be off and disabled, since it has no change action.
    if (c.cutoverShown) {
      EXPECT_FALSE(switchOf("settings_toggle_hard_cutover")->isChecked());
      EXPECT_FALSE(switchOf("settings_toggle_hard_cutover")->isEnabled());
    }
    QCheckBox* strict = switchOf("settings_toggle_quic_strict");
    EXPECT_EQ(strict->isEnabled(), c.strictEnabled);
    EXPECT_EQ(strict->isChecked(), c.strictOn);
    if (!c.strictEnabled) {
      EXPECT_EQ(subtitle("settings_toggle_quic_strict"), "This feature requires a newer app version");
    }
    if (c.chainShown) {
      EXPECT_EQ(subtitle("settings_chain_proxy"), "Off · airport → personal exit → target");
      // The routing rules follow the chain section; without it they move up into its place.
      EXPECT_GT(keyed("settings_header_routing_rules")->mapTo(window.get(), QPoint()).y(),
                keyed("settings_chain_proxy")->mapTo(window.get(), QPoint()).y());
    }
  }
}

// The tap runs onStrictUdpChanged(), whose redraw reads the value from the settings. Had the
// setter not taken the value by then, the switch would jump back to off.
TEST_F(SettingsPageTest, TheStrictUdpSwitchStoresItsValueAndStaysWhereItWasMoved) {
  core.udpFailLoudBound = true;
  open();
  tap("settings_toggle_quic_strict_switch");
  EXPECT_TRUE(settings.udpFailLoud());
  EXPECT_TRUE(switchOf("settings_toggle_quic_strict")->isChecked());
  EXPECT_TRUE(subtitle("settings_toggle_quic_strict").starts_with("On: UDP traffic (QUIC / HTTP/3)"));
}

// Loads real cores instead of the fixture's facts. The first two cases use the same directory, so
// initialize() is the only difference between no facts and full ones.
TEST(SettingsCoreFactsTest, TheBindingAnswersOnlyOnceLoadedAndTheUdpGroupNeedsBothFunctions) {
  struct Case {
    const char* name;
    std::filesystem::path dir;
    bool initialize;
    bool capabilities, udpBound, tcpChain;
  };
  const Case cases[] = {
      {"not initialised", KQ_BUILD_BIN_DIR, false, false, false, false},
      // The stand-in offers the strict UDP switch and the chain row.
      {"the stand-in core", KQ_BUILD_BIN_DIR, true, true, true, true},
      {"a core with every optional group", std::filesystem::path(KQ_FAKE_CORES_DIR) / "all", true, true, true, false},
      {"a core with the required functions only", std::filesystem::path(KQ_FAKE_CORES_DIR) / "required", true, false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZuvavOrozSetup setup;
    setup.executableDir = c.dir;
    // Takes the core's log lines and drops them.
    setup.log = [](std::string_view) {};
    ZuvavOroz core(setup);
    // Skipped for the first case, so that the facts are read from a core that was never
    // initialised.
    if (c.initialize) {
      ASSERT_TRUE(test::waitFor(core.initialize()));
    }
    const SettingsCoreFacts facts = readSettingsCoreFacts(core);
    EXPECT_EQ(facts.capabilities.has_value(), c.capabilities);
    EXPECT_EQ(facts.udpFailLoudBound, c.udpBound);
    EXPECT_EQ(OutboundChainCapability::parse(facts.capabilities).supportsTcpChain(), c.tcpChain);
  }
}

// The first case sets both flags and a name, which fixes the order: the unreadable flag wins over
// the chosen exit.
TEST(ChainProxyRowTest, TheSubtitleNamesAnUnreadableFlagTheChosenExitOrTheChainThatIsOff) {
  struct Case {
    ChainExitFacts facts;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {{true, true, "HK"},
       "Chain proxy settings could not be read; re-select your exit or turn chain proxy off.",
       "链式代理设置无法读取，请重新选择出口或关闭链式代理"},
      {{false, true, "HK exit"}, "Selected: HK exit", "已选择：HK exit"},
      {{false, true, std::nullopt}, "Selected: personal node", "已选择：个人节点"},
      {{false, false, std::nullopt}, "Off · airport → personal exit → target", "未启用 · 当前机场 → 个人出口 → 目标"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chainProxyRowSubtitle(c.facts, false), c.english);
    EXPECT_EQ(chainProxyRowSubtitle(c.facts, true), c.chinese);
  }

  // A null key leaves chainExitNodeKey unset, which is not the same input as an empty key; neither
  // counts as an exit.
  const auto source = [](const char* key, std::optional<std::string> name) {
    UserSubscriptionSource s;
    if (key) s.chainExitNodeKey = key;
    s.chainExitNodeName = std::move(name);
    return s;
  };
  // The first two sources have names but no usable key and must be passed over, so the answer is
  // "first" from k1.
  const std::vector<UserSubscriptionSource> sources = {source(nullptr, "stale"), source("", "blank key"),
                                                       source("k1", "first"), source("k2", "second")};
  EXPECT_EQ(selectedChainExitName(true, sources), "first");
  EXPECT_EQ(selectedChainExitName(false, sources), std::nullopt);
  // k1 has an exit without a name, and the search must not go on to "second".
  EXPECT_EQ(selectedChainExitName(true, {source("k1", std::nullopt), source("k2", "second")}), std::nullopt);
  EXPECT_EQ(selectedChainExitName(true, {source(nullptr, "none")}), std::nullopt);
}

TEST_F(SettingsPageTest, TheChainRowOpensThePageWithTheCapabilityAndReadsItsSubtitleAgainAfterASave) {
  core.capabilities = Json{{"outbound_chain", tcpChain()}};
  open();
  tap("settings_chain_proxy");
  ASSERT_EQ(chainDialog.opens, 1);
  EXPECT_TRUE(chainCapabilities.at(0).supportsTcpChain());
  // Changed while the dialog is open. The answer false must leave the old subtitle, and only the
  // later answer true may bring in the new one, so the redraw is tied to the save.
  chain = {false, true, "HK exit"};
  chainDialog.answer(false);
  EXPECT_EQ(subtitle("settings_chain_proxy"), "Off · airport → personal exit → target");
  tap("settings_chain_proxy");
  chainDialog.answer(true);
  EXPECT_EQ(subtitle("settings_chain_proxy"), "Selected: HK exit");
}

// The facts of this build's own core: its strict UDP switch stores what it is moved to and its
// chain row opens the chain proxy page with a capability that passes.
TEST_F(SettingsPageTest, WithTheStandInCoreTheStrictUdpSwitchAndTheChainRowCanBeUsed) {
  ZuvavOrozSetup setup;
  setup.executableDir = KQ_BUILD_BIN_DIR;
  setup.log = [](std::string_view) {};
  ZuvavOroz standIn(setup);
  ASSERT_TRUE(test::waitFor(standIn.initialize()));
  // The page receives a copy of these facts and does not use the core object itself.
  core = readSettingsCoreFacts(standIn);
  open();
  EXPECT_TRUE(switchOf("settings_toggle_quic_strict")->isEnabled());
  tap("settings_toggle_quic_strict_switch");
  EXPECT_TRUE(settings.udpFailLoud());
  ASSERT_TRUE(shown("settings_chain_proxy"));
  tap("settings_chain_proxy");
  ASSERT_EQ(chainDialog.opens, 1);
  EXPECT_TRUE(chainCapabilities.at(0).supportsTcpChain());
  // Ends the waiting dialog coroutine while the page still exists.
  chainDialog.answer(false);
}

TEST_F(SettingsPageTest, TheDnsRowNamesTheStoredServersAndIsReadAgainAfterTheDialogSaved) {
  open();
  EXPECT_EQ(subtitle("settings_custom_dns"), "Not set — using airport default");
  tap("settings_custom_dns");
  ASSERT_EQ(dnsDialog.opens, 1);
  // Stored while the dialog is open, as the dialog would do it. The page's listener does not
  // compare DNS servers, so the new subtitle has to come from the redraw after answer(true).
  test::waitFor(settings.setCustomDnsServers({"1.1.1.1", "8.8.8.8"}));
  dnsDialog.answer(true);
  EXPECT_EQ(subtitle("settings_custom_dns"), "1.1.1.1, 8.8.8.8");

  // Chinese: the inline pair's Chinese form.
  test::waitFor(settings.setCustomDnsServers({}));
  open("zh");
  EXPECT_EQ(subtitle("settings_custom_dns"), "未设置，使用机场默认");
}

// Only two openers are cleared, because parts() never sets the one for LAN sharing; all three rows
// must be inactive.
TEST_F(SettingsPageTest, RowsWithoutADialogCannotBeTapped) {
  SettingsPageParts p = parts();
  p.openCustomDns = nullptr;
  p.openPortsDialog = nullptr;
  open("en", 700, std::move(p));
  for (const char* key : {"settings_custom_dns", "settings_configure_ports", "settings_lan_share"}) {
    auto* row = keyed<PressableSurface>(key);
    ASSERT_NE(row, nullptr) << key;
    EXPECT_FALSE(row->active()) << key;
  }
  // The personal colours are the profile's colour button's, not a settings row.
  EXPECT_EQ(keyed<PressableSurface>("settings_personal_theme"), nullptr);
  tap("settings_custom_dns");
  tap("settings_configure_ports");
  EXPECT_EQ(dnsDialog.opens + portsDialog.opens, 0);
}

// The entry needs both conditions. When only the handler is missing the subtitle stays the normal
// one, so the opacity of 0.55 and the tap without effect are what tell the third case from the
// first.
TEST_F(SettingsPageTest, TheRoutingRulesEntryIsOfferedOnlyWhenTheAirportSupportsItAndTheShellCanOpenIt) {
  struct Case {
    bool supported, openable;
    const char* subtitle;
    bool enabled;
  };
  for (const Case& c : {Case{true, true, "Add custom routing rules via URL/file", true},
                        Case{false, true, "Not supported by this airport", false},
                        Case{true, false, "Add custom routing rules via URL/file", false}}) {
    // The first and third cases share a subtitle, so the suffix keeps their failure messages
    // apart.
    SCOPED_TRACE(c.subtitle + std::string(c.openable ? "" : " (nothing to open)"));
    rulesSupported = c.supported;
    rulesOpenable = c.openable;
    ruleOpens = 0;
    open();
    auto* entry = keyed<PressableSurface>("settings_rule_subscription");
    EXPECT_EQ(subtitle("settings_rule_subscription"), c.subtitle);
    EXPECT_EQ(entry->accessibleName(), QStringLiteral("Routing rules"));
    auto* dim = qobject_cast<QGraphicsOpacityEffect*>(entry->graphicsEffect());
    ASSERT_NE(dim, nullptr);
    EXPECT_DOUBLE_EQ(dim->opacity(), c.enabled ? 1.0 : 0.55);
    tap("settings_rule_subscription");
    EXPECT_EQ(ruleOpens, c.enabled ? 1 : 0);
  }
  // Uses the page left open by the last round of the loop.
  tap("settings_tools");
  EXPECT_EQ(toolOpens, 1);
  // Without a bundle runtime details page to open, the row is not offered.
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("settings_bundle_runtime_details")), nullptr);
}

// The mode handler here only records and stores nothing, so the selected card and the notice can
// only have moved by the page's own copy.
TEST_F(SettingsPageTest, ATunnelModeCardCallsOnceForAnotherModeAndTheWebRtcNoticeFollowsTheModeAtOnce) {
  test::waitFor(settings.setTunnelMode(TunnelMode::proxyOnly));
  open();
  EXPECT_TRUE(selectedCard(TunnelMode::proxyOnly));
  EXPECT_FALSE(shown("settings_webrtc_leak_notice"));

  // Tapping the mode in force must not reach the handler.
  tap("settings_tunnel_mode_proxyOnly");
  EXPECT_TRUE(modeCalls.empty());
  tap("settings_tunnel_mode_systemProxy");
  EXPECT_EQ(modeCalls, std::vector<TunnelMode>{TunnelMode::systemProxy});
  EXPECT_TRUE(selectedCard(TunnelMode::systemProxy));
  EXPECT_FALSE(selectedCard(TunnelMode::proxyOnly));
  EXPECT_TRUE(shown("settings_webrtc_leak_notice"));
  EXPECT_EQ(keyed<QLabel>("settings_webrtc_leak_text")->text().toStdString(),
            "In System Proxy mode, browser WebRTC and other UDP traffic does not go through the proxy and may expose "
            "your real IP. Use TUN mode if you need leak protection.");
  // The second tap on the same card is compared with the copy changed by the first, so the count
  // stays at one.
  tap("settings_tunnel_mode_systemProxy");
  EXPECT_EQ(modeCalls.size(), 1u);
  tap("settings_tunnel_mode_tun");
  EXPECT_EQ(modeCalls, (std::vector<TunnelMode>{TunnelMode::systemProxy, TunnelMode::tun}));
  EXPECT_FALSE(shown("settings_webrtc_leak_notice"));
  EXPECT_EQ(keyed("settings_tunnel_mode_tun")->accessibleName(),
            QStringLiteral("Connection mode: TUN. Route system traffic through native TUN"));
}

// Unlike the mode cards, a chip has no check for the current choice, so two taps on "zh" give two
// calls.
TEST_F(SettingsPageTest, ALanguageChipCallsEveryTimeItIsTappedTheSelectedOneToo) {
  open();
  auto* languages = keyed<LanguageSelector>("settings_language_selector");
  EXPECT_TRUE(languages->chip("auto")->property("selected").toBool());
  EXPECT_EQ(languages->chip("ar")->accessibleName(), QStringLiteral("Language: العربية"));
  tap("settings_language_chip_zh");
  tap("settings_language_chip_zh");
  EXPECT_EQ(languageCalls, (std::vector<std::string>{"zh", "zh"}));
  EXPECT_EQ(page->language(), "zh");
  EXPECT_TRUE(languages->chip("zh")->property("selected").toBool());
  EXPECT_FALSE(languages->chip("auto")->property("selected").toBool());
}

// Each recorder must hold exactly one value: the redraw and the settings notice that follow a tap
// must not call the handler again. Notifications start on, so their first tap gives false, while
// the others give true.
TEST_F(SettingsPageTest, SwitchesMoveAtOnceAndCallTheirHandler) {
  open();
  tap("settings_toggle_auto_connect_switch");
  tap("settings_toggle_kill_switch_switch");
  tap("settings_toggle_notifications_switch");
  tap("settings_toggle_intranet_dns_switch");
  EXPECT_EQ(autoConnectCalls, std::vector<bool>{true});
  EXPECT_EQ(killSwitchCalls, std::vector<bool>{true});
  EXPECT_EQ(notificationCalls, std::vector<bool>{false});
  EXPECT_TRUE(page->autoConnect());
  EXPECT_TRUE(page->killSwitch());
  EXPECT_FALSE(page->notifications());
  EXPECT_TRUE(switchOf("settings_toggle_kill_switch")->isChecked());
  // The intranet switch is the page's own: it goes to the settings.
  EXPECT_TRUE(settings.allowIntranetDns());
}

// The theme is not among the values the page compares, so its change leaves the count as it was.
// The kill switch is, and must cost exactly one redraw.
TEST_F(SettingsPageTest, AChangeOfTheSettingsIsReadAgainAndRedrawsOnlyWhenItDiffers) {
  open();
  const int drawn = page->rebuilds();
  test::waitFor(settings.setTheme(AppThemeMode::light));
  EXPECT_EQ(page->rebuilds(), drawn);
  test::waitFor(settings.setKillSwitch(true));
  EXPECT_EQ(page->rebuilds(), drawn + 1);
  EXPECT_TRUE(switchOf("settings_toggle_kill_switch")->isChecked());
  test::waitFor(settings.setTunnelMode(TunnelMode::tun));
  EXPECT_TRUE(selectedCard(TunnelMode::tun));
  EXPECT_FALSE(shown("settings_webrtc_leak_notice"));
  test::waitFor(settings.setLanguage("zh_TW"));
  EXPECT_EQ(page->language(), "zh_TW");
  EXPECT_TRUE(keyed<LanguageSelector>("settings_language_selector")->chip("zh_TW")->property("selected").toBool());
  // The switch was moved by a redraw and not by a tap, so its handler must not have been called.
  EXPECT_TRUE(killSwitchCalls.empty());

  // Gone: it listens no more.
  window.reset();
  test::waitFor(settings.setKillSwitch(false));
}

TEST_F(SettingsPageTest, TheLocalProxyTileFollowsTheSessionAndTheSocksSwitch) {
  open();
  auto* tile = keyed<LocalProxyStatusTile>("settings_local_proxy_status");
  EXPECT_EQ(tile->portsText(), QStringLiteral("SOCKS:--   HTTP:--"));
  EXPECT_EQ(keyed<QLabel>("settings_local_proxy_badge")->text(), QStringLiteral("Inactive"));

  // Both are set before the notice, because the tile asks for the connection and the ports when
  // the notice arrives.
  connected = true;
  ports = {30000, 30001};
  running.set(true);
  EXPECT_EQ(tile->portsText(), QStringLiteral("SOCKS:30000   HTTP:30001"));
  EXPECT_EQ(keyed<QLabel>("settings_local_proxy_badge")->text(), QStringLiteral("Active"));
  test::waitFor(settings.setEnableSocksProxy(false));
  // Refreshed by hand: the SOCKS setting is not among the values whose change makes the page
  // redraw.
  tile->refresh();
  EXPECT_EQ(tile->portsText(), QStringLiteral("SOCKS:OFF   HTTP:30001"));

  // The event says up, but the service no longer runs: no ports.
  connected = false;
  // Sends the notice again with its value still true, so only isConnected() says that the session
  // is down. SOCKS stays OFF because a proxy that is switched off is reported as such even without
  // a port.
  running.publish();
  EXPECT_EQ(tile->portsText(), QStringLiteral("SOCKS:OFF   HTTP:--"));
  running.set(false);
  EXPECT_EQ(keyed<QLabel>("settings_local_proxy_badge")->text(), QStringLiteral("Inactive"));

  window.reset();
  // The tile's subscription must end with the page, or the next notice would reach a destroyed
  // widget.
  EXPECT_EQ(running.listenerCount(), 0u);
}

TEST_F(SettingsPageTest, ThePortsDialogRestartsTheSessionOnlyAfterASaveWhileThePageIsShown) {
  open();
  tap("settings_configure_ports");
  portsDialog.answer(false);
  EXPECT_EQ(portsSaved, 0);
  tap("settings_configure_ports");
  portsDialog.answer(true);
  EXPECT_EQ(portsSaved, 1);

  // The page goes while its dialogs are open: their answers touch nothing.
  tap("settings_configure_ports");
  tap("settings_custom_dns");
  // The two earlier dialogs were answered and removed, so the one left is the dialog opened just
  // now.
  ASSERT_EQ(portsDialog.pending.size(), 1u);
  window.reset();
  test::drainEvents();
  // Resumes a coroutine whose page is gone. Its QPointer is null by then, so the count must stay
  // at 1 although the dialog reports a save.
  portsDialog.answer(true);
  dnsDialog.answer(true);
  EXPECT_EQ(portsSaved, 1);
}

// Takes four looks at two widths each, eight pictures in all, on both sides of the width at which
// the mode cards change their arrangement.
TEST_F(SettingsPageTest, ScreenshotsAtBothSidesOfTheModeCardsBreakpoint) {
  test::waitFor(settings.setCustomDnsServers({"1.1.1.1", "2001:db8::1"}));
  // Turns on the chain section, the cutover row and the strict UDP switch, so the pictures show
  // the optional parts too.
  core = SettingsCoreFacts{Json{{"outbound_chain", tcpChain()}, {"transactional_egress_switch", transactionalSwitch()}},
                           true};
  connected = true;
  running.set(true);
  struct Shot {
    bool light;
    const char* language;
    const char* name;
  };
  for (const Shot& s : {Shot{true, "en", "light"}, Shot{false, "en", "dark"}, Shot{true, "ar", "arabic"},
                        Shot{true, "zh", "chinese"}}) {
    test::applyBuiltInTheme(s.light);
    for (const int width : {619, 620}) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(width));
      open(s.language, width);
      auto* modes = keyed<TunnelModeSelector>("settings_tunnel_mode_selector");
      EXPECT_EQ(modes->sideBySide(), width >= 620);
      // Stacked cards mark the selected one with a check.
      EXPECT_EQ(shown("settings_tunnel_mode_systemProxy_check"), width < 620);
      EXPECT_FALSE(shown("settings_tunnel_mode_tun_check"));
      const std::vector<TunnelModeCard*> cards = modes->cards();
      if (width >= 620) {
        // The first and the last card are compared: the same y and width mean that the cards share
        // one row evenly.
        EXPECT_EQ(cards[0]->y(), cards[2]->y());
        EXPECT_EQ(cards[0]->width(), cards[2]->width());
        const QRect first = cards[0]->geometry(), second = cards[1]->geometry();
        // QRect::right() is left + width - 1, hence the final - 1: a card at 0 with width 100 ends
        // at 99, and a neighbour at 110 gives 110 - 99 - 1 = 10. The max and min make the sum work
        // in either order, as the first card may stand on the right in Arabic.
        EXPECT_EQ(std::max(first.left(), second.left()) - std::min(first.right(), second.right()) - 1,
                  TunnelModeSelector::kGap);
      } else {
        EXPECT_EQ(cards[0]->x(), cards[2]->x());
        EXPECT_EQ(cards[1]->y() - (cards[0]->y() + cards[0]->height()), TunnelModeSelector::kGap);
      }
      // Tells the two sources of text apart: pick() has no Arabic and falls back to English, while
      // the localized header must differ from the English one.
      if (std::string(s.language) == "ar") {
        // Arabic: the localized texts in Arabic, the inline pairs in English, right to left.
        EXPECT_EQ(subtitle("settings_custom_dns"), "1.1.1.1, 2001:db8::1");
        EXPECT_EQ(keyed<QLabel>("settings_header_preferences")->text(), QStringLiteral("Preferences"));
        EXPECT_NE(keyed<QLabel>("settings_header_connection_mode")->text(), QStringLiteral("Connection mode"));
        EXPECT_EQ(page->layoutDirection(), Qt::RightToLeft);
      }
      if (std::string(s.language) == "zh") {
        EXPECT_EQ(keyed<QLabel>("settings_header_preferences")->text(), QStringLiteral("偏好设置"));
        EXPECT_EQ(keyed<QLabel>("settings_header_connection_mode")->text(), QStringLiteral("连接模式"));
      }
      // The whole column, past the end of the scrolled window.
      test::saveScreenshot(keyed("settings_content"),
                           QStringLiteral("settings_page_%1_%2").arg(QLatin1String(s.name)).arg(width));
    }
  }
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
