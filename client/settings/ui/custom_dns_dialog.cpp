/*
 * Lets the user edit two DNS servers, checks what was typed and hands it to the settings service.
 * Saving takes two steps: save() collects and checks the entries at once, then store() writes them
 * in a detached coroutine and closes the dialog. Both put their trouble into error_, which
 * render() shows. Since the write can outlast the dialog, store() shares the alive_ flag with the
 * destructor and reads it after the wait, before it uses a member again.
 */
#include "client/settings/ui/custom_dns_dialog.h"

#include <exception>

#include <QtCore/QLocale>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/dns_servers.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/controls/app_dialog.h"

namespace kq {
namespace {

QString pick(bool chinese, const char* zh, const char* en) { return QString::fromUtf8(chinese ? zh : en); }

}  // namespace

CustomDnsDialog::CustomDnsDialog(AppDialog& dialog, SettingsService& settings, bool chinese)
    : QFrame(&dialog), dialog_(dialog), settings_(settings), chinese_(chinese) {
  QVBoxLayout* column = settingsDialogColumn(this, dialog, "custom_dns_dialog");
  column->addWidget(dialogText(this, pick(chinese_, "自定义 DNS 服务器", "Custom DNS servers"), "custom_dns_title",
                               kRoleDialogTitle));
  column->addWidget(dialogText(this,
                               pick(chinese_, "留空则使用机场默认 DNS 行为。最多可设置 2 个。",
                                    "Leave empty to keep the airport-provided default. Up to 2 servers."),
                               "custom_dns_hint"));
  first_ = dialogField(this, column, pick(chinese_, "DNS 服务器 1", "DNS server 1"), "custom_dns_server_1");
  second_ = dialogField(this, column, pick(chinese_, "DNS 服务器 2（可选）", "DNS server 2 (optional)"),
                        "custom_dns_server_2");
  const std::vector<std::string> servers = settings_.customDnsServers();
  // A stored list can be longer than the two fields. With three entries the third is not shown,
  // and a save replaces the whole list with what the two fields hold.
  if (!servers.empty()) first_.input->setText(QString::fromStdString(servers[0]));
  if (servers.size() > 1) second_.input->setText(QString::fromStdString(servers[1]));
  for (QLineEdit* input : {first_.input, second_.input}) {
    // textEdited reports the user's typing but not setText(), so filling a field from code leaves
    // the message alone.
    connect(input, &QLineEdit::textEdited, this, [this] {
      error_.reset();
      render();
    });
    connect(input, &QLineEdit::returnPressed, this, [this] { save(); });
  }

  column->addSpacing(8);
  const std::string_view cancelText = AppLocalizations::of(dialog.locale()).cancelButton2();
  const DialogActions actions =
      dialogActions(this, QString::fromUtf8(cancelText.data(), static_cast<qsizetype>(cancelText.size())),
                    "custom_dns_cancel", pick(chinese_, "保存", "Save"), "custom_dns_save");
  connect(actions.cancel, &QPushButton::clicked, this, [this] { dialog_.closeWith(false); });
  connect(actions.confirm, &QPushButton::clicked, this, [this] { save(); });
  render();
}

CustomDnsDialog::~CustomDnsDialog() { *alive_ = false; }

void CustomDnsDialog::render() {
  showFieldError(first_, error_ ? std::optional(QString::fromStdString(*error_)) : std::nullopt);
  // Comes after the error text is set, because a message that appears or goes changes the height
  // the content needs.
  fitDialogHeight(this);
}

void CustomDnsDialog::save() {
  std::vector<std::string> entries;
  for (QLineEdit* input : {first_.input, second_.input}) {
    std::string entry = trimmed(input->text().toStdString());
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  if (const std::optional<std::string> bad = firstInvalidDnsServer(entries)) {
    // Named under the first field whichever field it came from.
    error_ = "\"" + *bad + "\"" + (chinese_ ? " 不是合法的 IP 地址" : " is not a valid IP address");
    render();
    return;
  }
  spawnDetached(store(std::move(entries)), "custom dns save");
}

QCoro::Task<void> CustomDnsDialog::store(std::vector<std::string> entries) {
  // The coroutine keeps its own share of the flag, so it can still read it when the dialog, and
  // alive_ with it, has been destroyed during the write.
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await settings_.setCustomDnsServers(std::move(entries));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The user sees that nothing was kept; the error handler still gets the cause.
    if (*alive && dialog_.isVisible()) {
      error_ = saveFailedText(this);
      render();
    }
    std::rethrow_exception(failure);
  }
  // A dialog dismissed while the write ran has already given its answer, so it is left alone.
  if (*alive && dialog_.isVisible()) dialog_.closeWith(true);
}

QCoro::Task<bool> showCustomDnsDialog(QWidget* context, SettingsService& settings) {
  const bool chinese = isChineseUi(context);
  // settings is captured by reference and has to outlive the dialog.
  AppDialogBuilder builder = [&settings, chinese](AppDialog& dialog) -> QWidget* {
    return new CustomDnsDialog(dialog, settings, chinese);
  };
  QCoro::Task<bool> shown = showSettingsDialog(context, std::move(builder));
  co_return co_await std::move(shown);
}

}  // namespace kq
