#pragma once
// A small progress ring (white unless told otherwise) that spins only while the app is in the
// foreground: with its window hidden or minimised it shows a still half ring, so nothing animates
// where nobody looks.
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QVariantAnimation;

namespace kq {

class BackgroundReasons;

class BackgroundAwareSpinner : public QWidget {
 public:
  explicit BackgroundAwareSpinner(QWidget* parent = nullptr, BackgroundReasons& reasons = defaultReasons());
  ~BackgroundAwareSpinner() override;

  bool spinning() const;
  void setColor(const QColor& color);
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static BackgroundReasons& defaultReasons();
  void follow(bool background);

  BackgroundReasons& reasons_;
  int listener_;
  QVariantAnimation* turn_;
  QColor color_ = Qt::white;
};

}  // namespace kq
