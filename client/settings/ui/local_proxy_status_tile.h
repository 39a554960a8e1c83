#pragma once
// The local proxy tile of the settings page: the ports the running session listens on ("--" while
// none runs, "OFF" for a SOCKS5 listener that is switched off) and an Active / Inactive badge. It
// follows every up and down of the session from the moment it is built.
#include <QtWidgets/QWidget>

#include "client/foundation/async/observable.h"
#include "client/settings/ui/settings_page_parts.h"

class QLabel;

namespace kq {

class SettingsService;

class LocalProxyStatusTile : public QWidget {
 public:
  LocalProxyStatusTile(SettingsService& settings, LocalProxySession session, QWidget* parent);

  bool up() const { return up_; }
  QString portsText() const;
  // Reads the SOCKS5 switch and the session's ports again.
  void refresh();

 private:
  SettingsService& settings_;
  LocalProxySession session_;
  bool up_ = false;
  QLabel* ports_ = nullptr;
  QLabel* badge_ = nullptr;
  Subscription watching_;
};

}  // namespace kq
