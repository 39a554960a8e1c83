#pragma once
// An error detail the user can copy, such as a failure's diagnostic code: the text, selectable,
// and a copy button (labelled in Chinese or English by the flag) that puts it on the clipboard.
#include <QtWidgets/QWidget>

class QToolButton;

namespace kq {

class CopyableErrorText : public QWidget {
 public:
  CopyableErrorText(const QString& text, bool chinese, Qt::Alignment alignment = Qt::AlignHCenter,
                    QWidget* parent = nullptr);

  bool copied() const { return copied_; }

 private:
  QString text_;
  bool chinese_;
  QToolButton* copy_;
  bool copied_ = false;
};

}  // namespace kq
