#include "client/rule_subscriptions/ui/rule_file_picker.h"

#include <QtCore/QPointer>
#include <QtWidgets/QFileDialog>

#include "client/foundation/async/shared_task.h"

namespace kq {

QCoro::Task<std::optional<std::string>> pickRuleFile(QWidget* context) {
  auto* dialog = new QFileDialog(context, QStringLiteral("选择规则文件"), QString(),
                                 QStringLiteral("Rule files (*.txt *.list *.conf *.yaml *.yml)"));
  dialog->setObjectName(QStringLiteral("rule_file_picker"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  Completer<std::optional<std::string>> chosen;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) mutable {
    if (chosen.isCompleted()) return;
    const QStringList files = dialog->selectedFiles();
    chosen.complete(result == QDialog::Accepted && !files.isEmpty() ? std::optional(files.front().toStdString())
                                                                     : std::nullopt);
  });
  // A caller that goes away takes the dialog with it, which answers none.
  QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable {
    if (!chosen.isCompleted()) chosen.complete(std::nullopt);
  });
  dialog->open();
  QCoro::Task<std::optional<std::string>> waiting = chosen.future().get();
  co_return co_await std::move(waiting);
}

}  // namespace kq
