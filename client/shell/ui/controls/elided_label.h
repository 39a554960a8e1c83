#pragma once
// Plain text cut to a number of lines at the width it is given, the last line ending in an
// ellipsis when the text does not fit, at the leading edge of the layout whatever the text's own
// direction. Node names, server texts and download names come from
// outside; a long or bidirectional one must not push a layout apart.
#include <QtWidgets/QLabel>

namespace kq {

// Where the shown text carries its own line breaks: only where a word was broken (for a label that
// wraps between words by itself), or at every line (for one that does not wrap).
enum class WrittenBreaks { insideWords, everyLine };

// The text as it fits in `lines` lines of `width`, the last one ending in an ellipsis when cut; a
// word longer than a line breaks anywhere.
QString elideToLines(QString text, const QFont& font, int width, int lines, WrittenBreaks breaks);

// Shows outside text as written (escaped, blanks and breaks kept) with a line height in percent of
// the font's; a label can space its lines only as rich text.
void setSpacedPlainText(QLabel* label, const QString& text, int lineHeightPercent);

class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  // Whether the shown text is cut short.
  bool elided() const { return text().endsWith(QChar(0x2026)) && !full_.endsWith(QChar(0x2026)); }

  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refit();
  void alignLeading();

  QString full_;
  int maxLines_;
};

}  // namespace kq
