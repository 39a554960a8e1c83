#pragma once
// The settings tab: one scrolling column of headed sections (connection mode, preferences, the
// switches, custom DNS, local proxy, chain proxy, routing rules, tools). Controls act at once: the
// page moves its own copy of a value first, so the control follows the tap, then calls the setter
// or the shell's callback; the settings change that follows confirms it. The page follows every
// change of the settings while it lives, and work that ends after it is gone touches nothing.
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/chain_exit.h"
#include "client/settings/ui/settings_page_parts.h"
#include "client/settings/ui/tunnel_mode_selector.h"

class QVBoxLayout;

namespace kq {

class LanguageSelector;
class LocalProxyStatusTile;
class RoutingRulesEntry;
class SettingsNavigationRow;
class SettingsSection;
class SettingsToggleRow;

// What the root shell hands the page each time it builds it.
struct SettingsPageInputs {
  std::string language = "auto";  // the stored code, "auto" when none is stored
  bool notifications = true;
  bool autoConnect = false;
  bool killSwitch = false;
  bool routingRulesSupported = true;  // the airport in force offers rule subscriptions
  // The shell's handlers; the page does not wait for them, their failures are not the page's.
  std::function<void(TunnelMode)> onTunnelModeChanged;
  std::function<void(const std::string& code)> onLanguageChanged;
  std::function<void(bool)> onNotificationsChanged, onAutoConnectChanged, onKillSwitchChanged;
  std::function<QCoro::Task<void>()> onPortsSaved;  // restarts a running session on the new ports
  std::function<void()> onOpenRuleSubscriptions;    // may be absent
  std::function<void()> onOpenTools;
  std::function<void()> onOpenBundleRuntimeDetails;  // may be absent
};

class SettingsPage : public QWidget {
 public:
  // The content column is at most this wide, centred in a wider page.
  static constexpr int kContentMaxWidth = 760;

  enum class Toggle { autoConnect, killSwitch, notifications, intranetDns };

  SettingsPage(SettingsPageInputs inputs, SettingsPageParts parts, QWidget* parent = nullptr);
  ~SettingsPage() override;

  // The page's copies.
  TunnelMode tunnelMode() const { return tunnelMode_; }
  const std::string& language() const { return language_; }
  bool notifications() const { return notifications_; }
  bool autoConnect() const { return autoConnect_; }
  bool killSwitch() const { return killSwitch_; }
  bool allowIntranetDns() const { return allowIntranetDns_; }
  const OutboundChainCapability& chainCapability() const { return chainCapability_; }
  bool transactionalSwitch() const { return transactionalSwitch_; }
  bool udpFailLoudBound() const { return udpFailLoudBound_; }
  // How often the page was drawn again from its state.
  int rebuilds() const { return rebuilds_; }

  // Reads the core's capabilities once, at the end of the set-up; a failure counts as none.
  void loadCoreCapabilities();
  void onLanguageChipTap(const std::string& code);
  void onTunnelModeTap(const TunnelModeOption& option);
  void onToggleChanged(Toggle which, bool value);
  QCoro::Task<void> onStrictUdpChanged(bool value);
  QCoro::Task<void> openPortsDialog();
  QCoro::Task<void> openChainProxyDialog();
  QCoro::Task<void> openCustomDnsDialog();
  QCoro::Task<void> openLanSharingDialog();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Snapshot {
    TunnelMode tunnelMode;
    bool allowIntranetDns;
    std::string language;
    bool notifications, autoConnect, killSwitch;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot readSettings() const;
  void take(const Snapshot& snapshot);
  void onSettingsChanged();
  bool chinese() const;
  QString pick(const char* zh, const char* en) const;
  void build();
  // A row's tap that opens its dialog; none while the dialog is not there.
  template <typename Opener>
  std::function<void()> tapOpening(const Opener& opener, QCoro::Task<void> (SettingsPage::*open)(), const char* what);
  // Draws the page again from its copies and the settings.
  void rebuild();

  SettingsPageInputs inputs_;
  SettingsPageParts parts_;
  SettingsService& settings_;
  int listener_ = 0;

  TunnelMode tunnelMode_ = TunnelMode::systemProxy;
  bool allowIntranetDns_ = false;
  std::string language_;
  bool notifications_ = true, autoConnect_ = false, killSwitch_ = false;
  OutboundChainCapability chainCapability_;
  bool transactionalSwitch_ = false;
  bool udpFailLoudBound_ = false;
  int rebuilds_ = 0;

  TunnelModeSelector* modes_ = nullptr;
  QWidget* webRtcNotice_ = nullptr;
  LanguageSelector* languages_ = nullptr;
  SettingsSection* toggles_ = nullptr;
  SettingsToggleRow* autoConnectRow_ = nullptr;
  SettingsToggleRow* killSwitchRow_ = nullptr;
  SettingsToggleRow* notificationsRow_ = nullptr;
  SettingsToggleRow* intranetDnsRow_ = nullptr;
  SettingsToggleRow* hardCutoverRow_ = nullptr;
  SettingsToggleRow* strictUdpRow_ = nullptr;
  SettingsNavigationRow* dnsRow_ = nullptr;
  LocalProxyStatusTile* proxyStatus_ = nullptr;
  QWidget* chainBlock_ = nullptr;
  SettingsNavigationRow* chainRow_ = nullptr;
};

}  // namespace kq
