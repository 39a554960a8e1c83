#pragma once
// LAN exposure of the local listeners in a dialog: the switch, the credentials other devices use
// (created when the switch first goes on, regenerated on request), the machine's LAN address and
// two ready-made proxy URLs with copy buttons. Save stores the credentials (when they changed)
// in the secure store, then the switch; a refused write keeps the dialog open with the failure and
// stores nothing after it. Nothing changes for a running session: both apply at the next connect.
// The password is shown only when asked for, in its row and in the URLs; copying always gives the
// real one. UI thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/settings/lan_proxy_creds.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace kq {

class AppDialog;
class SettingsService;

// What the dialog works with; every unset member takes the production one.
struct LanSharingServices {
  LanProxyCreds::Storage* credentials = nullptr;  // the secure store
  Clock* clock = nullptr;                         // the system clock (address lookup, notices)
  std::function<bool()> isConnected;              // the connection service's session is up
  std::function<QCoro::Task<std::optional<std::string>>()> lookUpAddress;  // detectLanAddress
};

class LanSharingDialog : public QFrame {
 public:
  struct State {
    bool enabled = false;
    std::string user = kLanProxyDefaultUser;
    std::string pass;
    bool credsChanged = false;
    bool passwordShown = false;
    bool switching = false;
    bool saving = false;
    std::optional<std::string> lanAddress;
    bool addressLookupStarted = false;
    int socksPort = 0;
    int httpPort = 0;
  };

  // `page` is the settings page the dialog was opened from: notices go there while it is shown.
  LanSharingDialog(AppDialog& dialog, SettingsService& settings, State state, LanSharingServices services,
                   QPointer<QWidget> page);
  ~LanSharingDialog() override;

  const State& state() const { return state_; }
  QCoro::Task<void> onSwitchChanged(bool value);
  // Fresh default credentials: the default user name and a new password.
  void regeneratePassword();
  QCoro::Task<void> save();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildDetails();
  // A caption over a line holding the value; the caller adds the line's buttons.
  QHBoxLayout* valueRow(QWidget* parent, QVBoxLayout* column, const QString& caption, QLabel*& value, const char* key);
  QTextEdit* urlRow(QWidget* parent, QVBoxLayout* column, const QString& badge, const char* key,
                    std::function<std::string()> copied);
  QToolButton* copyButton(QWidget* parent, const char* key, std::function<std::string()> text);
  QCoro::Task<void> lookUpAddress();
  // The URL with the password as given.
  std::string url(const char* scheme, int port, const std::string& password) const;
  std::string maskedPassword() const;
  bool open() const;
  void render();

  AppDialog& dialog_;
  SettingsService& settings_;
  State state_;
  LanSharingServices services_;
  QPointer<QWidget> page_;
  QCheckBox* switch_ = nullptr;
  QWidget* details_ = nullptr;
  QLabel* address_ = nullptr;
  QToolButton* copyAddress_ = nullptr;
  QLabel* user_ = nullptr;
  QToolButton* copyUser_ = nullptr;
  QLabel* password_ = nullptr;
  QToolButton* copyPassword_ = nullptr;
  QToolButton* visibility_ = nullptr;
  QToolButton* regenerate_ = nullptr;
  QTextEdit* socksUrl_ = nullptr;
  QTextEdit* httpUrl_ = nullptr;
  QPushButton* save_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Reads the stored switch and credentials and shows the dialog over `context`; true once saved.
QCoro::Task<bool> showLanSharingDialog(QWidget* context, SettingsService& settings, LanSharingServices services = {});

// Puts the trimmed text on the clipboard and, while `context` is shown, says so; an empty text
// does nothing.
void copyToClipboardWithNotice(QWidget* context, const std::string& text, Clock& clock = Clock::system());

}  // namespace kq
