#pragma once
// Outside text on screen (node names, panel and core messages): always plain text, cut to a number
// of lines with an ellipsis, never asking for more width than it is given, so a very long or a
// right-to-left name keeps the layout it sits in.
#include "client/ui_kit/controls/directional_label.h"

namespace kq {

// The text as it fits in `lines` lines of `width`, the last one ending in an ellipsis when cut; a
// word longer than a line breaks anywhere, and such a break is written into the text, so a label
// that wraps only between words shows the same lines.
QString elideToLines(QString text, const QFont& font, int width, int lines);
// The lines `shown` (from elideToLines) takes when drawn at `width` wrapping between words, as a
// painter draws it with Qt::TextWordWrap.
int wrappedLineCount(const QString& shown, const QFont& font, int width);

// Shows outside text as written (escaped, blanks and breaks kept) with a line height in percent of
// the font's; a label can space its lines only as rich text.
void setSpacedPlainText(QLabel* label, const QString& text, int lineHeightPercent);

// A tool tip for outside text: escaped where Qt would take it for rich text.
QString plainTextToolTip(const QString& text);

class PlainTextLabel : public DirectionalLabel {
 public:
  explicit PlainTextLabel(QWidget* parent = nullptr, int maxLines = 1);
  PlainTextLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  // Whether the shown text is cut short.
  bool elided() const;
  void setMaxLines(int lines);
  int maxLines() const { return maxLines_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refit();

  QString full_;
  int maxLines_;
};

}  // namespace kq
