/*
 * Keeps the tray plug-in's icon, tool tip and menu in step with the labels, the connection state
 * and the brand name. Each change is stored first and then pushed whole through updateIcon and
 * rebuildMenu, which do nothing until init has supplied a plug-in. Clicks come back through the
 * listener interface and are sent to the callbacks given to init. The icon file is searched for
 * once and its path kept after the first hit.
 */
#include "client/shell/desktop/tray.h"

#include <system_error>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultBrand[] = "bramo";

std::string joinPaths(const std::vector<fs::path>& paths) {
  std::string text = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i].string();
  return text + "]";
}

}  // namespace

Tray::Tray(Clock& clock, fs::path executableDir, fs::path workingDir, std::function<std::string()> brandName)
    : clock_(clock),
      executableDir_(std::move(executableDir)),
      workingDir_(std::move(workingDir)),
      brandName_(std::move(brandName)) {}

Tray::~Tray() {
  // The plug-in holds a bare pointer to this object, so it is taken back here.
  if (plugin_) plugin_->setListener(nullptr);
}

std::string Tray::brandName() const {
  // Asked anew on each call, so a brand that arrives later shows at the next refresh; no callback
  // and an empty name both give the default.
  std::string name = brandName_ ? brandName_() : std::string();
  return name.empty() ? kDefaultBrand : name;
}

void Tray::init(TrayPlugin& plugin, Callback onQuit, Callback onShow, Callback onConnect, Callback onDisconnect,
                bool showConnectItem) {
  onQuit_ = std::move(onQuit);
  onShow_ = std::move(onShow);
  onConnect_ = std::move(onConnect);
  onDisconnect_ = std::move(onDisconnect);
  showConnectItem_ = showConnectItem;
  // Only the first call adopts the plug-in and registers the listener. A later one, such as the
  // root shell adding connect and disconnect, replaces the callbacks and the menu but keeps the
  // first plug-in.
  if (!initialized_) {
    plugin_ = &plugin;
    plugin.setListener(this);
    updateIcon();
    rebuildMenu();
    initialized_ = true;
    return;
  }
  updateIcon();
  rebuildMenu();
}

void Tray::updateLabels(Labels labels) {
  labels_ = std::move(labels);
  // Labels set before init are kept and appear when init builds the menu.
  if (!initialized_) return;
  updateIcon();
  rebuildMenu();
}

void Tray::setConnected(bool connected) {
  connected_ = connected;
  updateIcon();
  rebuildMenu();
}

std::string Tray::toolTip() const {
  return brandName() + " - " + (connected_ ? labels_.connected : labels_.disconnected);
}

// With the connect item and a live connection the result is show, separator, disconnect,
// separator, quit; without the item it is show, separator, quit. The keys must match those
// compared in onMenuItemClick.
std::vector<TrayMenuItem> Tray::menuItems() const {
  std::vector<TrayMenuItem> items;
  items.push_back({"show", labels_.show});
  items.push_back({{}, {}, true});
  if (showConnectItem_) {
    items.push_back(connected_ ? TrayMenuItem{"disconnect", labels_.disconnect} : TrayMenuItem{"connect", labels_.connect});
    items.push_back({{}, {}, true});
  }
  items.push_back({"quit", labels_.quit});
  return items;
}

// The order is the priority: the bundled assets come before the working directory's, and in each
// place the .ico before the .png.
std::vector<fs::path> Tray::iconCandidates() const {
  const fs::path assets = fs::path("assets") / "icons";
  const fs::path bundled = executableDir_ / "data" / "plomtar_assets" / assets;
  return {bundled / "app_icon.ico",
          bundled / "app_icon.png",
          workingDir_ / assets / "app_icon.ico",
          workingDir_ / assets / "app_icon.png",
          assets / "app_icon.ico",
          assets / "app_icon.png",
          // The icon the Linux build draws beside the executable for its desktop entry.
          executableDir_ / "share" / "icons" / "hicolor" / "256x256" / "apps" / "kindelvar-bramo.png"};
}

void Tray::setToolTipGuarded(const std::string& failurePrefix) {
  try {
    plugin_->setToolTip(toolTip());
  } catch (const std::exception& e) {
    appLog(failurePrefix + errorText(e));
  }
}

void Tray::updateIcon() {
  if (!plugin_) return;
  if (iconPath_) {
    try {
      plugin_->setIcon(*iconPath_);
      plugin_->setToolTip(toolTip());
    } catch (const std::exception& e) {
      appLog("[Tray] setIcon/setToolTip (cached path) failed: " + errorText(e));
    }
    // The cached path skips both the file search and the delayed second setIcon.
    return;
  }
  const auto candidates = iconCandidates();
  std::string path;
  for (const auto& candidate : candidates) {
    const fs::path absolute = candidate.is_absolute() ? candidate : workingDir_ / candidate;
    // With an error code an unreadable path counts as not found instead of throwing, and the
    // search goes on.
    std::error_code ec;
    if (fs::is_regular_file(absolute, ec)) {
      iconPath_ = absolute.string();
      path = *iconPath_;
      appLog("[Tray] Found icon at: " + path);
      break;
    }
  }
  if (!iconPath_) {
    appLog("[Tray] CRITICAL: No icon file found in any candidate path!");
    appLog("[Tray] Candidates were: " + joinPaths(candidates));
    // The first candidate is still handed to the plug-in, but iconPath_ stays empty, so the next
    // updateIcon searches again and the refresh timer below does nothing.
    path = candidates.front().string();
  }
  try {
    appLog("[Tray] Setting icon: " + path);
    plugin_->setIcon(path);
    // Some tray hosts drop an icon set before they registered the item; set it once more.
    iconRefreshTimer_ = clock_.singleShot(kIconRefresh, [this] {
      if (initialized_ && iconPath_ && plugin_) plugin_->setIcon(*iconPath_);
    });
  } catch (const std::exception& e) {
    appLog("[Tray] Set icon error: " + errorText(e));
  }
  // Set apart from the icon, so a setIcon that throws does not cost the tool tip.
  setToolTipGuarded("[Tray] Set icon error: ");
}

void Tray::rebuildMenu() {
  if (plugin_) plugin_->setContextMenu(menuItems());
}

void Tray::onMenuItemClick(const std::string& key) {
  const Callback* callback = key == "show"         ? &onShow_
                             : key == "connect"    ? &onConnect_
                             : key == "disconnect" ? &onDisconnect_
                             : key == "quit"       ? &onQuit_
                                                   : nullptr;
  // An unknown key gives null, and connect or disconnect may have been left empty at init; both
  // are ignored.
  if (callback && *callback) (*callback)();
}

void Tray::onTrayIconMouseDown() {
  if (onShow_) onShow_();
}

void updateTrayLabels(Tray& tray, const AppLocalizations& texts) {
  Tray::Labels labels;
  // The show label is a copy of the brand name as it is now, while toolTip() asks for the name
  // each time. After a brand change this must run again for the menu to follow.
  labels.show = tray.brandName();
  labels.connect = texts.connect();
  labels.disconnect = texts.disconnect();
  labels.quit = texts.quit();
  labels.connected = texts.connected();
  labels.disconnected = texts.disconnected();
  tray.updateLabels(std::move(labels));
}

}  // namespace kq
