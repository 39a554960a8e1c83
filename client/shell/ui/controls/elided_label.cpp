#include "client/shell/ui/controls/elided_label.h"

#include <QtCore/QEvent>
#include <QtGui/QTextLayout>

namespace kq {

QString elideToLines(QString text, const QFont& font, int width, int lines, WrittenBreaks breaks) {
  text.replace(u'\n', QChar::LineSeparator);  // the layout breaks only at its own separator
  if (width <= 0) return text;
  QTextLayout layout(text, font);
  // A name without blanks (a long token, a run of one letter) still breaks, at the width.
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QString shown;
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const int end = line.textStart() + line.textLength();
    if (i == lines - 1 && end < text.size()) {
      shown += QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
      break;
    }
    shown += text.mid(line.textStart(), line.textLength());
    if (end >= text.size() || shown.isEmpty() || shown.back() == QChar::LineSeparator) continue;
    if (breaks == WrittenBreaks::everyLine || !shown.back().isSpace()) shown += QChar::LineSeparator;
  }
  layout.endLayout();
  return shown;
}

void setSpacedPlainText(QLabel* label, const QString& text, int lineHeightPercent) {
  label->setTextFormat(Qt::RichText);
  label->setText(QStringLiteral("<div style=\"line-height:%1%; white-space:pre-wrap\">%2</div>")
                     .arg(lineHeightPercent)
                     .arg(text.toHtmlEscaped()));
  label->setAccessibleName(text);
}

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), full_(text), maxLines_(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  // The breaks are written into the shown text, so the label does not wrap by itself.
  setWordWrap(false);
  alignLeading();
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(full_);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  refit();
  updateGeometry();
}

// Narrow enough for any layout; the height follows the width.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

int ElidedLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int inner = std::max(1, width - margins.left() - margins.right());
  const qsizetype lines = elideToLines(full_, font(), inner, maxLines_, WrittenBreaks::everyLine).count(QChar::LineSeparator) + 1;
  return static_cast<int>(lines) * fontMetrics().lineSpacing() + margins.top() + margins.bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) refit();
  if (event->type() == QEvent::LayoutDirectionChange) alignLeading();
}

// A label aligns plain text by the text's own direction; a column of names and numbers must keep
// to the layout's leading edge instead.
void ElidedLabel::alignLeading() {
  const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | side);
}

void ElidedLabel::refit() {
  const int room = contentsRect().width();
  const QString shown = room > 0 ? elideToLines(full_, font(), room, maxLines_, WrittenBreaks::everyLine) : full_;
  if (shown != text()) setText(shown);
}

}  // namespace kq
