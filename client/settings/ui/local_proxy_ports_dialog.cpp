#include "client/settings/ui/local_proxy_ports_dialog.h"

#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/local_proxy_ports.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/feedback_toast.h"

namespace kq {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Digits only, five at most, with the number keyboard where there is one.
void acceptPortDigits(QLineEdit* input) {
  input->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), input));
  input->setInputMethodHints(Qt::ImhDigitsOnly);
}

}  // namespace

LocalProxyPortsDialog::LocalProxyPortsDialog(AppDialog& dialog, SettingsService& settings, QPointer<QWidget> opener)
    : QFrame(&dialog), dialog_(dialog), settings_(settings), opener_(std::move(opener)) {
  socksText_ = std::to_string(settings_.localSocksPort());
  httpText_ = std::to_string(settings_.localHttpPort());
  socksSwitch_ = settings_.enableSocksProxy();
  const AppLocalizations& t = AppLocalizations::of(dialog.locale());
  QVBoxLayout* column = settingsDialogColumn(this, dialog, "local_proxy_ports_dialog");
  column->addWidget(dialogText(this, q(t.localProxyPorts()), "local_proxy_ports_title", kRoleDialogTitle));

  switch_ = dialogSwitchRow(this, column, q(pickZhOrEn(&dialog, "SOCKS5 代理", "SOCKS5 proxy")),
                            q(pickZhOrEn(&dialog, "关闭后不再监听本地 SOCKS5 端口，下次连接生效",
                                         "Disables the local SOCKS5 listener; takes effect on next reconnect")),
                            "local_proxy_socks_switch");
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    socksSwitch_ = on;
    render();
  });

  socks_ = dialogField(this, column, q(t.socks5Port()), "local_proxy_socks_port", 5);
  http_ = dialogField(this, column, q(t.httpPort()), "local_proxy_http_port", 5);
  for (auto [field, text] : {std::pair{&socks_, &socksText_}, std::pair{&http_, &httpText_}}) {
    acceptPortDigits(field->input);
    field->input->setText(QString::fromStdString(*text));
    connect(field->input, &QLineEdit::textChanged, this, [this, text = text](const QString& typed) {
      *text = typed.toStdString();
      render();
    });
  }

  column->addWidget(dialogText(this, q(t.range102465535TheTwoPorts()), "local_proxy_ports_range", kRoleFieldHint));
  column->addWidget(dialogNote(this, q(t.changesTakeEffectOnTheNext()), "local_proxy_ports_applies"));

  reset_ = dialogButton(this, q(t.resetToDefaults2108021081()), "local_proxy_ports_reset", false);
  connect(reset_, &QPushButton::clicked, this, [this] { reset(); });
  column->addWidget(reset_);
  const DialogActions actions =
      dialogActions(this, q(t.cancelButton2()), "local_proxy_ports_cancel", q(t.save()), "local_proxy_ports_save");
  connect(actions.cancel, &QPushButton::clicked, this, [this] { dialog_.closeWith(false); });
  save_ = actions.confirm;
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  render();
}

LocalProxyPortsDialog::~LocalProxyPortsDialog() { *alive_ = false; }

void LocalProxyPortsDialog::render() {
  const AppLocalizations& t = AppLocalizations::of(locale());
  const std::optional<int> socks = parsePortText(socksText_);
  const std::optional<int> http = parsePortText(httpText_);
  const bool same = socks && http && *socks == *http;
  const auto errorOf = [&](const std::string& text, const std::optional<int>& port,
                           bool isSocks) -> std::optional<QString> {
    if (!text.empty() && !port) return q(t.portMustBeWithin102465535());
    if (same) return q(t.socks5AndHttpPortsMustDiffer());
    if (isSocks && socksError_) return QString::fromStdString(*socksError_);
    return std::nullopt;
  };
  showFieldError(socks_, errorOf(socksText_, socks, true));
  showFieldError(http_, errorOf(httpText_, http, false));
  const QSignalBlocker quiet(switch_);
  switch_->setChecked(socksSwitch_);
  reset_->setEnabled(!busy_);
  save_->setEnabled(socks && http && !same && !busy_);
  fitDialogHeight(this);
}

void LocalProxyPortsDialog::save() {
  if (busy_ || !save_->isEnabled()) return;
  spawnDetached(store(false), "local proxy ports save");
}

void LocalProxyPortsDialog::reset() {
  if (busy_) return;
  spawnDetached(store(true), "local proxy ports reset");
}

QCoro::Task<void> LocalProxyPortsDialog::store(bool resetting) {
  const std::shared_ptr<bool> alive = alive_;
  SettingsService& settings = settings_;
  busy_ = true;
  render();
  bool failed = false;
  try {
    if (resetting) {
      co_await settings.resetLocalProxyPorts();
    } else {
      co_await settings.setLocalProxyPorts(*parsePortText(socksText_), *parsePortText(httpText_));
      if (socksSwitch_ != settings.enableSocksProxy()) co_await settings.setEnableSocksProxy(socksSwitch_);
    }
  } catch (...) {
    // The store logged why; what was written before the refusal stays, and the user may retry.
    failed = true;
  }
  if (!*alive || !dialog_.isVisible()) co_return;
  if (failed) {
    busy_ = false;
    socksError_ = resetting ? std::string(pickZhOrEn(this, "重置失败，请重试", "Reset failed. Please retry."))
                            : saveFailedText(this);
    render();
    co_return;
  }
  const QPointer<QWidget> opener = opener_;
  const std::string done(resetting ? pickZhOrEn(this, "端口已重置", "Ports reset")
                                   : pickZhOrEn(this, "端口已保存", "Ports saved"));
  dialog_.closeWith(true);
  if (opener) showSuccessSnackBar(opener, done);
}

QCoro::Task<bool> showLocalProxyPortsDialog(QWidget* context, SettingsService& settings) {
  const QPointer<QWidget> opener = context;
  AppDialogBuilder builder = [&settings, opener](AppDialog& dialog) -> QWidget* {
    return new LocalProxyPortsDialog(dialog, settings, opener);
  };
  QCoro::Task<bool> shown = showSettingsDialog(context, std::move(builder));
  co_return co_await std::move(shown);
}

}  // namespace kq
