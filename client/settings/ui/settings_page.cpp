/*
 * Creates the page's widgets once and afterwards redraws them in place from plain member copies.
 * The constructor fills the copies, subscribes to the settings, reads the core's facts and calls
 * build(), which makes the widgets, then rebuild(), which pushes values, subtitles and visibility
 * into them. A tap changes a copy, calls rebuild() and then passes the value to a shell handler or
 * to the settings; the settings listener redraws only when stored values differ from the copies.
 * Dialog rows start coroutines, and those that need the page after the wait hold a QPointer to it.
 */
#include "client/settings/ui/settings_page.h"

#include <QtCore/QLocale>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/lanes/ui/entry_network_card.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/language_selector.h"
#include "client/settings/ui/local_proxy_status_tile.h"
#include "client/settings/ui/routing_rules_entry.h"
#include "client/settings/ui/settings_rows.h"
#include "client/ui_kit/controls/vertical_scroll.h"
#include "client/system_route/egress/egress_gate.h"

namespace kq {
namespace {

// The length is passed along because a string_view need not end in a zero byte; the bytes must be
// UTF-8.
QString pageText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr int kSectionGap = 20;
constexpr int kHeaderGap = 8;

// A header with what stands under it, in a block of its own: hiding the block hides both, and the
// gap before it.
struct SectionBlock {
  QWidget* box;
  QVBoxLayout* layout;
};
// Appends to the layout that columnBox must already have, so the order of the calls in build() is
// the order of the sections on the page.
SectionBlock sectionBlock(QWidget* columnBox, const QString& title, const QString& headerKey) {
  auto* box = new QWidget(columnBox);
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(kHeaderGap);
  inner->addWidget(settingsSectionHeader(title, headerKey, box));
  columnBox->layout()->addWidget(box);
  return {box, inner};
}

// A header over one keyed card.
struct HeadedSection {
  QWidget* block;
  SettingsSection* section;
};
// The section is a child of the block's box, not of the column, so it goes out of sight together
// with its header. Callers that have no need to hide the section drop the block and keep the
// section pointer.
HeadedSection headedSection(QWidget* columnBox, const QString& title, const QString& headerKey, const QString& sectionKey) {
  const SectionBlock block = sectionBlock(columnBox, title, headerKey);
  auto* section = new SettingsSection(sectionKey, block.box);
  block.layout->addWidget(section);
  return {block.box, section};
}

}  // namespace

// parts.settings must not be null, because settings_ is bound to what it points to. It is read
// from parts_, which is declared before settings_ and so already holds what was moved out of the
// parameter. The settings are not owned and must outlive the page, whose destructor still calls
// them.
SettingsPage::SettingsPage(SettingsPageInputs inputs, SettingsPageParts parts, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), parts_(std::move(parts)), settings_(*parts_.settings) {
  setObjectName(QStringLiteral("settings_page"));
  tunnelMode_ = settings_.tunnelMode();
  allowIntranetDns_ = settings_.allowIntranetDns();
  // These four come from the shell's inputs, while the tunnel mode and intranet DNS are read from
  // the settings. Where the inputs differ from what is stored, the next settings notice puts the
  // stored values in their place.
  language_ = inputs_.language;
  notifications_ = inputs_.notifications;
  autoConnect_ = inputs_.autoConnect;
  killSwitch_ = inputs_.killSwitch;
  listener_ = settings_.addListener([this] { onSettingsChanged(); });
  // The query is one direct call into the core: its answer is in the first drawing already.
  loadCoreCapabilities();
  // rebuild() uses the widgets without null checks, so build() has to come first.
  build();
  rebuild();
}

// The listener captures this, so it has to be removed here; a later change of the settings would
// otherwise call into a destroyed page.
SettingsPage::~SettingsPage() { settings_.removeListener(listener_); }

bool SettingsPage::chinese() const { return isChineseUi(this); }

// Serves the texts that exist only as a Chinese and English pair. A page in Arabic, for example,
// gets the English one.
QString SettingsPage::pick(const char* zh, const char* en) const { return pageText(pickZhOrEn(this, zh, en)); }

// With no readCore, or one that throws, the facts stay empty: the chain section and the cutover
// row are then hidden and the strict UDP switch is off.
void SettingsPage::loadCoreCapabilities() {
  SettingsCoreFacts facts;
  try {
    if (parts_.readCore) facts = parts_.readCore();
  } catch (...) {
    facts = SettingsCoreFacts{};
  }
  chainCapability_ = OutboundChainCapability::parse(facts.capabilities);
  transactionalSwitch_ = supportsTransactionalEgressSwitch(facts.capabilities);
  udpFailLoudBound_ = facts.udpFailLoudBound;
  // In the constructor modes_ is still null and a rebuild() follows anyway; a call after that
  // redraws here.
  if (modes_) rebuild();
}

// The values stand in the order of Snapshot's fields. The last three are all bools, so swapping
// two of them would still compile and mix up the switches. A language that is not stored reads as
// "auto", which keeps it comparable with language_.
SettingsPage::Snapshot SettingsPage::readSettings() const {
  return {settings_.tunnelMode(),     settings_.allowIntranetDns(), settings_.language().value_or("auto"),
          settings_.notifications(), settings_.autoConnect(),      settings_.killSwitch()};
}

void SettingsPage::take(const Snapshot& s) {
  tunnelMode_ = s.tunnelMode;
  allowIntranetDns_ = s.allowIntranetDns;
  language_ = s.language;
  notifications_ = s.notifications;
  autoConnect_ = s.autoConnect;
  killSwitch_ = s.killSwitch;
}

// A tap changes the copy before anything is stored, so the notice that follows it finds equal
// values and returns without a second redraw. DNS servers and the strict UDP value are not
// compared here; openCustomDnsDialog() and onStrictUdpChanged() redraw for those themselves.
void SettingsPage::onSettingsChanged() {
  const Snapshot now = readSettings();
  if (now == Snapshot{tunnelMode_, allowIntranetDns_, language_, notifications_, autoConnect_, killSwitch_}) return;
  take(now);
  rebuild();
}

// Runs once, from the constructor. Titles are picked in the language of that moment and rebuild()
// renews only some subtitles, so showing another language throughout takes a new page. The widgets
// belong to their Qt parents; the member pointers serve later updates and do not own.
void SettingsPage::build() {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("settings_content"));
  auto* centre = new QHBoxLayout(content);
  centre->setContentsMargins(24, 20, 24, 32);
  auto* columnBox = new QWidget(content);
  // With margins of 24 on each side, content 700 wide leaves the column 652. From 808 on the
  // column stays at 760 and the two side stretches take the rest.
  columnBox->setMaximumWidth(kContentMaxWidth);
  centre->addStretch(0);
  centre->addWidget(columnBox, 1);
  centre->addStretch(0);
  // sectionBlock() adds through columnBox->layout(), so this layout has to exist before the first
  // section is made.
  auto* column = new QVBoxLayout(columnBox);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSectionGap);

  // 1-2: the connection mode cards and, in system proxy mode, the WebRTC notice under them.
  const SectionBlock modes =
      sectionBlock(columnBox, pageText(texts.connectionMode()), QStringLiteral("settings_header_connection_mode"));
  auto* modesHolder = new QWidget(modes.box);
  modesHolder->setObjectName(QStringLiteral("settings_connection_modes"));
  auto* modesLayout = new QVBoxLayout(modesHolder);
  modesLayout->setContentsMargins(0, 0, 0, 0);
  modes_ = new TunnelModeSelector(tunnelModeOptions(texts, chinese()), tunnelMode_,
                                  [this](const TunnelModeOption& option) { onTunnelModeTap(option); }, modesHolder);
  modesLayout->addWidget(modes_);
  modes.layout->addWidget(modesHolder);
  // Made in every mode and shown or hidden by rebuild(), so a change of mode needs no new widget.
  webRtcNotice_ = new WebRtcLeakNotice(modes.box);
  modes.layout->addWidget(webRtcNotice_);

  // 3: preferences.
  SettingsSection* language = headedSection(columnBox, pick("偏好设置", "Preferences"),
                                            QStringLiteral("settings_header_preferences"), QStringLiteral("settings_language"))
                                  .section;
  languages_ = new LanguageSelector(language_, [this](const std::string& code) { onLanguageChipTap(code); }, language);
  language->addRow(languages_);

  // 4: the switches.
  toggles_ = headedSection(columnBox, pageText(texts.settings()), QStringLiteral("settings_header_settings"),
                           QStringLiteral("settings_behavior_toggles"))
                 .section;
  // Makes the change action of one switch. The returned lambda captures this and which by value,
  // so it stays valid after build() has returned and the local toggle is gone.
  const auto toggle = [this](Toggle which) { return [this, which](bool value) { onToggleChanged(which, value); }; };
  autoConnectRow_ = new SettingsToggleRow(QStringLiteral("settings_toggle_auto_connect"), Glyph::bolt,
                                          toggle(Toggle::autoConnect),
                                          pick("应用启动时自动连接上次使用的节点", "Connect to the last-used node when the app starts"),
                                          pick("自动连接", "Auto-Connect"), autoConnect_, toggles_);
  killSwitchRow_ = new SettingsToggleRow(QStringLiteral("settings_toggle_kill_switch"), Glyph::blocked,
                                         toggle(Toggle::killSwitch),
                                         pick("连接意外断开时阻止网络流量", "Block network traffic if the connection drops"),
                                         QStringLiteral("Kill Switch"), killSwitch_, toggles_);
  notificationsRow_ = new SettingsToggleRow(QStringLiteral("settings_toggle_notifications"), Glyph::infoMark,
                                            toggle(Toggle::notifications),
                                            pick("接收系统公告提醒", "Receive announcement notifications"),
                                            pageText(texts.announcement()), notifications_, toggles_);
  intranetDnsRow_ = new SettingsToggleRow(QStringLiteral("settings_toggle_intranet_dns"), Glyph::globe,
                                          toggle(Toggle::intranetDns), pageText(texts.recommendedForCorporateCampusNetworksWhen()),
                                          pageText(texts.allowIntranetDnsResolution()), allowIntranetDns_, toggles_);
  // Shown switched off, and it cannot be changed.
  hardCutoverRow_ = new SettingsToggleRow(
      QStringLiteral("settings_toggle_hard_cutover"), Glyph::refresh, nullptr,
      pick("默认开:切节点立即断开已有连接,刷新页面即可使用新节点。关:切节点后浏览器已打开的页面继续走原节点(因为复用 keep-alive "
           "连接),最多 5 分钟后才会自然切换 — 适合正在下载大文件 / 看长视频不想被打断的场景。",
           "On (default): switching nodes immediately resets existing connections; refreshing your browser tab uses the "
           "new node right away. Off: open browser tabs keep using the old node until their keep-alive expires (up to "
           "~5 minutes) — useful if you have a large download or video in progress that you don't want interrupted."),
      pick("切节点立即生效", "Switch nodes immediately"), false, toggles_);
  // Starts without an action or a subtitle. rebuild() supplies both, since they depend on whether
  // the core has its UDP fail-loud group bound.
  strictUdpRow_ = new SettingsToggleRow(QStringLiteral("settings_toggle_quic_strict"), Glyph::layers, nullptr, QString(),
                                        pick("QUIC 严格分流(高级)", "Strict UDP routing (advanced)"), false, toggles_);
  // The order of this list is the order in which the section receives its rows.
  for (SettingsToggleRow* row : {autoConnectRow_, killSwitchRow_, notificationsRow_, intranetDnsRow_, hardCutoverRow_, strictUdpRow_})
    toggles_->addRow(row);

  // 5: custom DNS.
  SettingsSection* dns = headedSection(columnBox, pick("自定义 DNS", "Custom DNS"), QStringLiteral("settings_header_custom_dns"),
                                       QStringLiteral("settings_custom_dns_section"))
                             .section;
  // The subtitle stays empty until rebuild() fills in the stored servers.
  dnsRow_ = new SettingsNavigationRow(QStringLiteral("settings_custom_dns"), Glyph::search,
                                      tapOpening(parts_.openCustomDns, &SettingsPage::openCustomDnsDialog, "custom DNS dialog"),
                                      QString(), pick("自定义 DNS 服务器", "Custom DNS servers"), dns);
  dns->addRow(dnsRow_);
  // The pool is not owned and must outlive the card.
  if (parts_.entryPool) dns->addRow(new EntryNetworkCard(false, texts, *parts_.entryPool, dns));

  // 6: the local proxy.
  SettingsSection* proxy = headedSection(columnBox, pageText(texts.localProxy()), QStringLiteral("settings_header_local_proxy"),
                                         QStringLiteral("settings_local_proxy_section"))
                               .section;
  proxyStatus_ = new LocalProxyStatusTile(settings_, parts_.session, proxy);
  proxy->addRow(proxyStatus_);
  // The subtitle of this row and of the LAN row below is fixed, so rebuild() has no need of them
  // and no member points to them.
  proxy->addRow(new SettingsNavigationRow(
      QStringLiteral("settings_configure_ports"), Glyph::layers,
      tapOpening(parts_.openPortsDialog, &SettingsPage::openPortsDialog, "local proxy ports dialog"),
      pick("修改本地 SOCKS / HTTP 监听端口", "Change local SOCKS / HTTP listen ports"), pick("配置端口", "Configure ports"), proxy));
  proxy->addRow(new SettingsNavigationRow(
      QStringLiteral("settings_lan_share"), Glyph::openLink,
      tapOpening(parts_.openLanSharing, &SettingsPage::openLanSharingDialog, "LAN sharing dialog"),
      pick("允许同一局域网设备使用此代理（带凭据）", "Allow other LAN devices to use this proxy (with credentials)"),
      pick("局域网共享", "LAN exposure"), proxy));

  // 7: the chain proxy, only for a core that chains two TCP hops.
  const HeadedSection chain = headedSection(columnBox, pick("链式代理", "Chain proxy"),
                                            QStringLiteral("settings_header_chain_proxy"),
                                            QStringLiteral("settings_chain_proxy_section"));
  // The block is kept beside the row because rebuild() has to hide the header together with the
  // card.
  chainBlock_ = chain.block;
  chainRow_ = new SettingsNavigationRow(QStringLiteral("settings_chain_proxy"), Glyph::route,
                                        tapOpening(parts_.openChainProxy, &SettingsPage::openChainProxyDialog, "chain proxy dialog"),
                                        QString(), pick("个人出口节点", "Personal exit"), chain.section);
  chain.section->addRow(chainRow_);

  // 8: routing rules.
  SettingsSection* rules = headedSection(columnBox, pageText(texts.routingRules()), QStringLiteral("settings_header_routing_rules"),
                                         QStringLiteral("settings_routing_rules_section"))
                               .section;
  rules->addRow(new RoutingRulesEntry(inputs_.routingRulesSupported, inputs_.onOpenRuleSubscriptions, rules));

  // 9: tools.
  SettingsSection* tools = headedSection(columnBox, pageText(texts.tools()), QStringLiteral("settings_header_tools"),
                                         QStringLiteral("settings_tools_section"))
                               .section;
  tools->addRow(new SettingsNavigationRow(QStringLiteral("settings_tools"), Glyph::gauge, inputs_.onOpenTools, QString(),
                                          pageText(texts.tools()), tools));
  // Decided once, here: without a handler the row is not made at all, whereas a dialog row without
  // its opener stays visible but inactive.
  if (inputs_.onOpenBundleRuntimeDetails) {
    tools->addRow(new SettingsNavigationRow(QStringLiteral("settings_bundle_runtime_details"), Glyph::layers,
                                            inputs_.onOpenBundleRuntimeDetails, QString(),
                                            QString::fromUtf8(pickZhOrEn(this, "订阅运行时详情", "Bundle Runtime Details").data()),
                                            tools));
  }
  // Takes the spare height of a tall window, so the sections keep to the top instead of spreading
  // apart.
  column->addStretch(1);
  // Last: the content is complete when the area takes it.
  outer->addWidget(verticalScrollArea(QStringLiteral("settings_scroll"), this, content));
}

// The opener is only tested for being set, once, when the row is made; the tap runs the member
// coroutine, which takes the opener from parts_ again. This is a template because the chain opener
// also takes a capability and so differs in type from the other openers.
template <typename Opener>
std::function<void()> SettingsPage::tapOpening(const Opener& opener, QCoro::Task<void> (SettingsPage::*open)(),
                                               const char* what) {
  if (!opener) return {};
  // The bare page pointer holds because the row that keeps this action is a child of the page.
  return [this, open, what] { spawnDetached((this->*open)(), what); };
}

// Writes the whole state each time instead of tracking what changed, so callers only change a
// value and call it. The setters used here must not report back as a tap would: a setValue() that
// called its action would reach onToggleChanged(), which calls rebuild() again.
void SettingsPage::rebuild() {
  ++rebuilds_;
  modes_->setSelected(tunnelMode_);
  webRtcNotice_->setVisible(tunnelMode_ == TunnelMode::systemProxy);
  languages_->setSelected(language_);
  autoConnectRow_->setValue(autoConnect_);
  killSwitchRow_->setValue(killSwitch_);
  notificationsRow_->setValue(notifications_);
  intranetDnsRow_->setValue(allowIntranetDns_);
  // Only the row's presence follows the capability; its value is left as build() set it.
  toggles_->setRowShown(hardCutoverRow_, transactionalSwitch_);
  // The page holds no copy of the strict UDP value, so it is read from the settings at each
  // redraw.
  if (udpFailLoudBound_) {
    strictUdpRow_->setValue(settings_.udpFailLoud());
    strictUdpRow_->setChangeAction([this](bool value) { spawnDetached(onStrictUdpChanged(value), "strict UDP routing"); });
    strictUdpRow_->setSubtitle(pick(
        "开启后,QUIC / HTTP/3 等 UDP 流量遇到不支持 UDP 中继的代理节点(如只走 TCP 的 VLESS / Trojan / VMess)会在分流阶段被拒绝"
        "(reject),浏览器自动降级回 TCP。默认关:UDP 交给所选节点的协议处理,能把 UDP 封装进代理连接的(如 UDP over TCP)经代理转发,"
        "不能的会失败。两种情况下 UDP 都不会改走直连。当前机场没有 UDP 节点(如 Hysteria2 / WireGuard)时开启会让 QUIC 完全不通。",
        "On: UDP traffic (QUIC / HTTP/3) is rejected at dispatch when the chosen proxy node cannot relay UDP (e.g. "
        "TCP-only VLESS / Trojan / VMess), so browsers fall back to TCP. Off (default): UDP is handed to the chosen "
        "node's protocol; protocols that can carry UDP inside the proxy connection (e.g. UDP over TCP) forward it "
        "through the proxy, the rest fail. Either way UDP never falls back to a direct connection. If your airport has "
        "no UDP-capable node (e.g. Hysteria2 / WireGuard), turning this on blocks all QUIC traffic."));
  } else {
    // A stored true stays in the settings but is shown as off while the core lacks the group, and
    // the missing action disables the switch.
    strictUdpRow_->setValue(false);
    strictUdpRow_->setChangeAction(nullptr);
    strictUdpRow_->setSubtitle(pick("当前客户端版本不支持此功能，请更新客户端", "This feature requires a newer app version"));
  }
  const std::vector<std::string> servers = settings_.customDnsServers();
  QStringList shown;
  for (const std::string& server : servers) shown.push_back(QString::fromStdString(server));
  dnsRow_->setSubtitle(shown.isEmpty() ? pick("未设置，使用机场默认", "Not set — using airport default")
                                       : shown.join(QStringLiteral(", ")));
  proxyStatus_->refresh();
  const bool chain = chainCapability_.supportsTcpChain();
  chainBlock_->setVisible(chain);
  // The exit is looked up only while the section shows. Without a chainExit part, default facts
  // give the "Off" text.
  if (chain) chainRow_->setSubtitle(pageText(chainProxyRowSubtitle(parts_.chainExit ? parts_.chainExit() : ChainExitFacts{}, chinese())));
}

// Passes on the page's own width, not the column's: the mode cards are stacked at 619 and stand
// side by side from 620.
void SettingsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  modes_->setAvailableWidth(width());
}

// Has no guard for the language already selected, so a second tap on "zh" calls the handler again.
void SettingsPage::onLanguageChipTap(const std::string& code) {
  language_ = code;
  rebuild();
  if (inputs_.onLanguageChanged) inputs_.onLanguageChanged(code);
}

// Compares with the page's copy, not the stored value, so a second tap on the same card is dropped
// even if the shell has not stored the first one yet.
void SettingsPage::onTunnelModeTap(const TunnelModeOption& option) {
  if (option.mode == tunnelMode_) return;
  tunnelMode_ = option.mode;
  rebuild();
  if (inputs_.onTunnelModeChanged) inputs_.onTunnelModeChanged(option.mode);
}

// The last branch of this choice stands for intranetDns. A new Toggle value would fall into it and
// write allowIntranetDns_ unless it gets branches of its own, here and in the handler choice
// below.
void SettingsPage::onToggleChanged(Toggle which, bool value) {
  bool& copy = which == Toggle::autoConnect     ? autoConnect_
               : which == Toggle::killSwitch    ? killSwitch_
               : which == Toggle::notifications ? notifications_
                                                : allowIntranetDns_;
  copy = value;
  rebuild();
  // This switch has no shell handler: the page stores the value itself, without waiting for the
  // write.
  if (which == Toggle::intranetDns) {
    spawnDetached(settings_.setAllowIntranetDns(value), "intranet DNS setting");
    return;
  }
  // Intranet DNS has already returned, so the last branch can only mean notifications.
  const std::function<void(bool)>& handler = which == Toggle::autoConnect  ? inputs_.onAutoConnectChanged
                                             : which == Toggle::killSwitch ? inputs_.onKillSwitchChanged
                                                                           : inputs_.onNotificationsChanged;
  if (handler) handler(value);
}

// Nothing after the wait uses the page, so no QPointer is needed here.
QCoro::Task<void> SettingsPage::onStrictUdpChanged(bool value) {
  // The setter keeps the value in memory before it writes, so the page drawn meanwhile shows it.
  QCoro::Task<void> storing = settings_.setUdpFailLoud(value);
  rebuild();
  co_await std::move(storing);
}

// The page is used only before the wait. If it is destroyed while the dialog is open, self turns
// null and the ports handler is not called.
QCoro::Task<void> SettingsPage::openPortsDialog() {
  if (!parts_.openPortsDialog) co_return;
  QPointer<SettingsPage> self(this);
  // Copied into the coroutine's frame because the page, and inputs_ with it, may go while the
  // handler's own task is running. The captures of a lambda coroutine live only as long as its
  // function object, which this copy keeps.
  std::function<QCoro::Task<void>()> portsSaved = inputs_.onPortsSaved;
  QCoro::Task<bool> shown = parts_.openPortsDialog(this);
  const bool saved = co_await std::move(shown);
  if (!saved || !self || !portsSaved) co_return;
  QCoro::Task<void> applying = portsSaved();
  co_await std::move(applying);
}

// The dialog gets the same capability that made the row visible.
QCoro::Task<void> SettingsPage::openChainProxyDialog() {
  if (!parts_.openChainProxy) co_return;
  QPointer<SettingsPage> self(this);
  QCoro::Task<bool> shown = parts_.openChainProxy(this, chainCapability_);
  const bool saved = co_await std::move(shown);
  // The chain row reads its subtitle again.
  if (saved && self) self->rebuild();
}

QCoro::Task<void> SettingsPage::openCustomDnsDialog() {
  if (!parts_.openCustomDns) co_return;
  QPointer<SettingsPage> self(this);
  QCoro::Task<bool> shown = parts_.openCustomDns(this);
  const bool saved = co_await std::move(shown);
  // Reads the server list again; a dialog that saved nothing leaves the row as it is.
  if (saved && self) self->rebuild();
}

// The answer is dropped because nothing drawn on the page depends on it, so the page is not
// touched after the wait.
QCoro::Task<void> SettingsPage::openLanSharingDialog() {
  if (!parts_.openLanSharing) co_return;
  QCoro::Task<bool> shown = parts_.openLanSharing(this);
  (void)co_await std::move(shown);
}

}  // namespace kq
