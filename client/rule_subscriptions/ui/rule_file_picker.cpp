/*
 * Asks for a rule file in a dialog and reads the chosen file on a worker, both as coroutines, so
 * the calling thread isn't held up. The dialog's signals feed a completer and the coroutine awaits
 * its future. Reading is a separate step that takes the path the first one gave.
 */
#include "client/rule_subscriptions/ui/rule_file_picker.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtWidgets/QFileDialog>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/rule_subscriptions/rule_file_parser.h"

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
    // Both the finished and the destroyed handler can run for one dialog; whichever comes first
    // gives the answer.
    if (chosen.isCompleted()) return;
    const QStringList files = dialog->selectedFiles();
    chosen.complete(result == QDialog::Accepted && !files.isEmpty() ? std::optional(files.front().toStdString())
                                                                     : std::nullopt);
  });
  // A caller that goes away takes the dialog with it, which answers none.
  QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable {
    // Closing also deletes the dialog, so after a normal choice this finds the answer already
    // given and leaves it.
    if (!chosen.isCompleted()) chosen.complete(std::nullopt);
  });
  // Returns at once; the answer arrives through the signals connected above, which is why they are
  // connected first.
  dialog->open();
  QCoro::Task<std::optional<std::string>> waiting = chosen.future().get();
  co_return co_await std::move(waiting);
}

QCoro::Task<std::string> readRuleFile(std::string path) {
  auto reading = runOnWorker(
      [file = std::move(path)]() -> std::string {
        QFile in(QString::fromStdString(file));
        if (!in.open(QIODevice::ReadOnly)) throw FileSystemException("cannot open the rule file");
        // One byte past the limit tells an oversized file without reading all of it.
        const QByteArray data = in.read(static_cast<qint64>(kRuleFileMaxBytes) + 1);
        return data.toStdString();
      },
      "rule-file-read");
  std::string bytes = co_await std::move(reading);
  // A file of exactly the limit passes; the extra byte asked for above is what makes a larger one
  // exceed it here.
  if (bytes.size() > kRuleFileMaxBytes) throw FormatException("文件超过 5 MiB");
  co_return bytes;
}

}  // namespace kq
