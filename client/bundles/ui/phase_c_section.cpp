/*
 * Turns a section's row count into header text and shows one record in a modeless-agnostic dialog.
 * The record is rendered to text first, a build callback then fills the dialog with that text, and
 * a detached coroutine awaits the dialog, so the caller returns without waiting.
 */
#include "client/bundles/ui/phase_c_section.h"

#include <QtWidgets/QPlainTextEdit>

#include "client/foundation/async/detached.h"
#include "client/ui_kit/controls/app_dialog.h"

namespace kq {

std::string PhaseCTexts::countText(const std::optional<std::size_t>& rows, bool chinese) {
  if (!rows) return chinese ? "加载中" : "Loading";
  if (*rows == 0) return chinese ? "无" : "None";
  return std::to_string(*rows);
}

std::string PhaseCTexts::loadingText(bool chinese) { return chinese ? "加载中…" : "Loading…"; }

void PhaseCTexts::showDetails(QWidget* context, const nlohmann::ordered_json& record, bool chinese) {
  // Dumped before the coroutine starts, so the dialog owns a copy of the text and does not depend
  // on the record afterwards.
  const QString text = QString::fromStdString(record.dump(2));
  auto build = [text, chinese](AppDialog& dialog) -> QWidget* {
    dialog.setObjectName(QStringLiteral("phase_c_row_detail_dialog"));
    auto* content = new QWidget(&dialog);
    auto* column = new QVBoxLayout(content);
    auto* title = new QLabel(QString::fromStdString(chinese ? "详情" : "Details"), content);
    title->setObjectName(QStringLiteral("phase_c_row_detail_title"));
    column->addWidget(title);
    auto* json = new QPlainTextEdit(text, content);
    json->setObjectName(QStringLiteral("phase_c_row_detail_json"));
    json->setReadOnly(true);
    // setReadOnly resets these flags, so this call has to follow it.
    json->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    json->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 12px;"));
    column->addWidget(json, 1);
    auto* close = new QPushButton(QString::fromStdString(chinese ? "关闭" : "Close"), content);
    close->setObjectName(QStringLiteral("phase_c_row_detail_close"));
    QObject::connect(close, &QPushButton::clicked, &dialog, [&dialog] { dialog.closeWith(QVariant(true)); });
    column->addWidget(close, 0, Qt::AlignRight);
    return content;
  };
  // The lambda captures nothing: its arguments are copied into the coroutine frame, whereas
  // captures would die with the lambda when showDetails returns.
  auto show = [](QWidget* at, AppDialogBuilder builder) -> QCoro::Task<void> {
    co_await showAppDialogValue(at, std::move(builder));
  };
  spawnDetached(show(context, build), "phase C row details");
}

}  // namespace kq
