/*
 * Lays a selectable label and a copy button in one row. The text is kept in text_ besides the
 * label, and a click sends it to the clipboard and switches the button to its copied state.
 */
#include "client/ui_kit/controls/copyable_error_text.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>

#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {

CopyableErrorText::CopyableErrorText(const QString& text, bool chinese, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), text_(text), chinese_(chinese) {
  setObjectName(QStringLiteral("copyable_error_text"));
  const AppPalette palette = AppPalette::of();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* label = new PlainTextLabel(this, 3);
  label->setObjectName(QStringLiteral("copyable_error_text_value"));
  label->setFullText(text);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setTextAlignment(alignment);
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; }")
                           .arg(QString::fromStdString(palette.textSecondary.hex())));
  // The stretch of 1 gives all spare width to the label; the button keeps its own size.
  row->addWidget(label, 1);
  copy_ = new QToolButton(this);
  copy_->setObjectName(QStringLiteral("copyable_error_text_copy"));
  copy_->setIcon(glyphIcon(Glyph::copy, toQColor(palette.textSecondary), 16));
  copy_->setToolTip(QString::fromUtf8(chinese ? "复制" : "Copy"));
  copy_->setCursor(Qt::PointingHandCursor);
  row->addWidget(copy_, 0, Qt::AlignVCenter);
  // Copies the whole string given to the constructor, whatever part the user has selected. Nothing
  // sets copied_ back, so the check mark stays, and a further click simply copies again. The
  // palette is read afresh here rather than captured.
  connect(copy_, &QToolButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(text_);
    copied_ = true;
    copy_->setIcon(glyphIcon(Glyph::check, toQColor(AppPalette::of().success), 16));
    copy_->setToolTip(QString::fromUtf8(chinese_ ? "已复制" : "Copied"));
  });
}

}  // namespace kq
