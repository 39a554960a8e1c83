#pragma once
// A label whose leading and trailing follow the layout direction, not its text's own. A plain
// QLabel aligns by the text: a Chinese or Latin text in a right-to-left screen would stay at the
// left edge while the screen's other texts start at the right.
#include <QtWidgets/QLabel>

namespace kq {

class DirectionalLabel : public QLabel {
 public:
  explicit DirectionalLabel(QWidget* parent = nullptr);
  DirectionalLabel(const QString& text, QWidget* parent = nullptr);

  // Leading or trailing as the layout reads, held over later changes of its direction.
  void setTextAlignment(Qt::Alignment alignment);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyAlignment();

  Qt::Alignment alignment_ = Qt::AlignLeading | Qt::AlignVCenter;
};

}  // namespace kq
