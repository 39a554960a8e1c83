/*
 * Awaits the app's confirmation dialog and reduces its answer to a bool: only an explicit yes
 * gives true, while an empty answer gives false, as does a null context, for which no dialog is
 * opened.
 */
#include "client/connection/ui/tun_administrator_dialog.h"

#include <QtCore/QPointer>

#include "client/ui_kit/controls/app_dialog.h"

namespace kq {

QCoro::Task<bool> showTunAdministratorDialog(QWidget* context, TunAdministratorPrompt prompt) {
  QPointer<QWidget> guard = context;
  if (!guard) co_return false;
  QCoro::Task<std::optional<bool>> shown = showConfirmDialog(
      context, QString::fromStdString(prompt.title), QString::fromStdString(prompt.message), Glyph::warningMark,
      QString::fromStdString(prompt.confirmLabel), QString::fromStdString(prompt.cancelLabel));
  const std::optional<bool> answer = co_await std::move(shown);
  co_return answer.value_or(false);
}

}  // namespace kq
