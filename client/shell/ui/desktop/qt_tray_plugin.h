#pragma once
// The tray seam over QSystemTrayIcon: a StatusNotifierItem on the session bus where a host
// watches for one, the XEmbed tray otherwise. Left click shows, right click opens the menu.
#include <memory>

#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "client/shell/desktop/tray_plugin.h"

namespace kq {

class QtTrayPlugin : public QObject, public TrayPlugin {
 public:
  explicit QtTrayPlugin(QObject* parent = nullptr);
  ~QtTrayPlugin() override;

  bool available() const override;
  // A file that cannot be read falls back to the installed theme icon, then to the
  // application's own, so the tray entry never disappears for want of an icon.
  void setIcon(const std::string& path) override;
  void setToolTip(const std::string& text) override;
  void setContextMenu(const std::vector<TrayMenuItem>& items) override;
  void setListener(TrayListener* listener) override { listener_ = listener; }
  // Whether our icon is in a tray now, so hiding the window leaves a way back. A tray that has
  // appeared since the icon was set (the panel started after the app) gets the icon first.
  bool iconReachable();

 private:
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
  TrayListener* listener_ = nullptr;
};

}  // namespace kq
