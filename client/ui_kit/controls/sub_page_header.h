#pragma once
// The header bar of a sub-page: a 48 x 48 back button, the title on one line and an optional
// trailing control, over a 1 px bottom border.
#include <functional>

#include <QtWidgets/QFrame>

class QLabel;
class QToolButton;

namespace kq {

class SubPageHeader : public QFrame {
 public:
  // The root shell passes a horizontal padding of 24, other pages 16.
  SubPageHeader(const QString& title, std::function<void()> onBack, QWidget* trailing = nullptr,
                int horizontalPadding = 16, QWidget* parent = nullptr);

  QToolButton* backButton() const { return back_; }
  void setTitle(const QString& title);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elideTitle();

  QString title_;
  QLabel* titleLabel_;
  QToolButton* back_;
};

}  // namespace kq
