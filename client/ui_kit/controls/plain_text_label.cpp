/*
 * Fits text from outside into a width and a number of lines, and shows it without letting it act
 * as markup. The label keeps the full text in full_ and gives QLabel only the cut form; refit
 * renews that form through elideToLines when the text, the line limit, the width or the font
 * changes. Size queries run the same elision on the full text, so the height a layout is told
 * matches what will be shown at that width.
 */
#include "client/ui_kit/controls/plain_text_label.h"

#include <algorithm>
#include <climits>

#include <QtCore/QEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>

namespace kq {
namespace {

constexpr int kPreferredWidthCap = 360;
constexpr int kTextFlags = Qt::TextWordWrap | Qt::TextWrapAnywhere;

}  // namespace

QString elideToLines(QString text, const QFont& font, int width, int lines) {
  text.replace(u'\n', QChar::LineSeparator);  // the layout breaks only at its own separator
  // With no width there is nothing to fit to, so the text comes back uncut.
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
    // Text is left over on the last allowed line. Everything from this line's start is folded into
    // one line by simplified(), which also turns breaks into blanks, and is then shortened with an
    // ellipsis.
    if (i == lines - 1 && end < text.size()) {
      shown += QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
      break;
    }
    shown += text.mid(line.textStart(), line.textLength());
    // A line that ended inside a word gets a written break. One that ended at a blank gets none,
    // since a label wrapping between words breaks there anyway; one that ended at a separator
    // already has its break.
    if (end < text.size() && !shown.isEmpty() && !shown.back().isSpace() && shown.back() != QChar::LineSeparator)
      shown += QChar::LineSeparator;
  }
  layout.endLayout();
  return shown;
}

int wrappedLineCount(const QString& shown, const QFont& font, int width) {
  if (shown.isEmpty()) return 1;
  const QRect bounds = QFontMetrics(font).boundingRect(QRect(0, 0, std::max(1, width), INT_MAX / 2), Qt::TextWordWrap, shown);
  // The bounds hold leading between the lines but not after the last, so one leading is added
  // before dividing. With a line spacing of 20 and a leading of 2, three lines are 58 high, and
  // (58 + 2) / 20 = 3.
  return std::max(1, (bounds.height() + QFontMetrics(font).leading()) / QFontMetrics(font).lineSpacing());
}

void setSpacedPlainText(QLabel* label, const QString& text, int lineHeightPercent) {
  label->setTextFormat(Qt::RichText);
  // The text is filled in last, so a "%1" inside it is not taken for a placeholder.
  label->setText(QStringLiteral("<div style=\"line-height:%1%; white-space:pre-wrap\">%2</div>")
                     .arg(lineHeightPercent)
                     .arg(text.toHtmlEscaped()));
  // Gives assistive tools the plain text instead of the markup set above.
  label->setAccessibleName(text);
}

QString plainTextToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

PlainTextLabel::PlainTextLabel(QWidget* parent, int maxLines)
    : DirectionalLabel(parent), maxLines_(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

PlainTextLabel::PlainTextLabel(const QString& text, int maxLines, QWidget* parent) : PlainTextLabel(parent, maxLines) {
  setFullText(text);
}

// The ellipsis counts as a cut only when the full text does not end in one of its own.
bool PlainTextLabel::elided() const { return text().endsWith(QChar(0x2026)) && !full_.endsWith(QChar(0x2026)); }

void PlainTextLabel::setFullText(const QString& text) {
  // Setting the same text again costs no new layout, unless nothing is shown yet.
  if (text == full_ && !this->text().isEmpty()) return;
  full_ = text;
  refit();
  updateGeometry();
}

void PlainTextLabel::setMaxLines(int lines) {
  lines = std::max(1, lines);
  if (lines == maxLines_) return;
  maxLines_ = lines;
  refit();
  updateGeometry();
}

int PlainTextLabel::heightForWidth(int width) const {
  const int inner = std::max(1, width - contentsMargins().left() - contentsMargins().right());
  // Starts from the full text, not the shown one, so the result does not depend on the label's
  // current width.
  const QString shown = elideToLines(full_, font(), inner, maxLines_);
  const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, inner, INT_MAX), kTextFlags, shown);
  // An empty text still takes the height of one line.
  return std::max(bounds.height(), fontMetrics().height()) + contentsMargins().top() + contentsMargins().bottom();
}

QSize PlainTextLabel::sizeHint() const {
  int natural = 0;
  for (const QString& line : full_.split(u'\n')) natural = std::max(natural, fontMetrics().horizontalAdvance(line));
  // The widest written line decides, up to the cap: 100 pixels ask for 102 plus margins, 500 for
  // 360 plus margins.
  const int width = std::min(natural + 2, kPreferredWidthCap) + contentsMargins().left() + contentsMargins().right();
  return {width, heightForWidth(width)};
}

// A minimum width of zero lets a layout squeeze the label below its text, which is then cut to
// fit.
QSize PlainTextLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void PlainTextLabel::resizeEvent(QResizeEvent* event) {
  DirectionalLabel::resizeEvent(event);
  refit();
}

void PlainTextLabel::changeEvent(QEvent* event) {
  DirectionalLabel::changeEvent(event);
  // The same width holds a different amount of text in another font, so the cut is made again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refit();
}

void PlainTextLabel::refit() {
  const int inner = contentsRect().width();
  // Before the first layout the contents may have no width; the preferred width then stands in for
  // it.
  const QString shown = elideToLines(full_, font(), inner > 0 ? inner : sizeHint().width(), maxLines_);
  if (shown != text()) setText(shown);
}

}  // namespace kq
