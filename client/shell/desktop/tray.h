#pragma once
// The tray: icon, tool tip ("<brand> - Connected" / "Disconnected") and the menu with show,
// connect or disconnect, and quit. The start-up tray has only show and quit; the root shell adds
// connect and disconnect. Log tag "[Tray]". UI thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/shell/desktop/tray_plugin.h"

namespace kq {

class AppLocalizations;

class Tray : public TrayListener {
 public:
  using Callback = std::function<void()>;
  static constexpr std::chrono::milliseconds kIconRefresh{1000};

  struct Labels {
    std::string show = "Show Window";
    std::string connect = "Connect";
    std::string disconnect = "Disconnect";
    std::string quit = "Quit";
    std::string connected = "Connected";
    std::string disconnected = "Disconnected";
  };

  // `executableDir` and `workingDir` root the icon candidates; `brandName` gives the airport's
  // branding name, or "bramo" without one.
  Tray(Clock& clock, std::filesystem::path executableDir, std::filesystem::path workingDir,
       std::function<std::string()> brandName);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void init(TrayPlugin& plugin, Callback onQuit, Callback onShow, Callback onConnect = {}, Callback onDisconnect = {},
            bool showConnectItem = true);
  void updateLabels(Labels labels);
  void setConnected(bool connected);
  void updateIcon();
  void rebuildMenu();
  void onMenuItemClick(const std::string& key);

  std::vector<TrayMenuItem> menuItems() const;
  std::string toolTip() const;
  std::string brandName() const;
  const std::optional<std::string>& iconPath() const { return iconPath_; }
  // The places an icon is looked for, in order.
  std::vector<std::filesystem::path> iconCandidates() const;

  void onTrayIconMouseDown() override;
  void onTrayMenuItemClick(const std::string& key) override { onMenuItemClick(key); }

 private:
  void setToolTipGuarded(const std::string& failurePrefix);

  Clock& clock_;
  std::filesystem::path executableDir_;
  std::filesystem::path workingDir_;
  std::function<std::string()> brandName_;
  TrayPlugin* plugin_ = nullptr;
  Callback onConnect_, onDisconnect_, onShow_, onQuit_;
  Labels labels_;
  bool connected_ = false;
  bool initialized_ = false;
  bool showConnectItem_ = true;
  std::optional<std::string> iconPath_;
  TimerHandle iconRefreshTimer_;
};

// The labels in the interface language: the show item carries the brand name, the others the
// texts "Connect", "Disconnect", "Quit", "Connected" and "Disconnected".
void updateTrayLabels(Tray& tray, const AppLocalizations& texts);

}  // namespace kq
