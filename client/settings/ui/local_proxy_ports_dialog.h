#pragma once
// The local listener ports in a dialog: the SOCKS5 listener switch and the SOCKS5 and HTTP port
// fields, checked as they are typed (1024-65535, the two different). Save stores the pair and the
// switch, Reset removes the stored pair and leaves the switch as stored; either closes the dialog
// with a success notice over the screen that opened it, or keeps it open with the failure text
// under the SOCKS5 field when the store refuses. New ports apply at the next connect. UI thread.
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>

#include <qcoro/qcorotask.h>

#include "client/settings/ui/settings_dialog_parts.h"

class QCheckBox;
class QPushButton;

namespace kq {

class AppDialog;
class SettingsService;

class LocalProxyPortsDialog : public QFrame {
 public:
  LocalProxyPortsDialog(AppDialog& dialog, SettingsService& settings, QPointer<QWidget> opener);
  ~LocalProxyPortsDialog() override;

  void save();
  void reset();

 private:
  QCoro::Task<void> store(bool resetting);
  void render();

  AppDialog& dialog_;
  SettingsService& settings_;
  QPointer<QWidget> opener_;
  std::string socksText_, httpText_;
  bool socksSwitch_ = true;
  bool busy_ = false;
  std::optional<std::string> socksError_;  // a failed save or reset
  QCheckBox* switch_ = nullptr;
  DialogField socks_, http_;
  QPushButton* reset_ = nullptr;
  QPushButton* save_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True when the user saved or reset, false when the dialog was cancelled or dismissed.
QCoro::Task<bool> showLocalProxyPortsDialog(QWidget* context, SettingsService& settings);

}  // namespace kq
