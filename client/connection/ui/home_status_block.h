#pragma once
// The top of the home screen's status group: the caption with the status dot, the large status
// text, and the status message with a copy button for its diagnostic code.
#include <QtWidgets/QWidget>

#include "client/connection/home_status.h"
#include "client/connection/ui/home_style.h"

class QLabel;
class QToolButton;

namespace kq {

class PlainTextLabel;

class HomeStatusBlock : public QWidget {
 public:
  explicit HomeStatusBlock(QWidget* parent = nullptr);

  void setPresentation(const HomeStatusPresentation& presentation, int statusTextSize);
  const HomeStatusPresentation& presentation() const { return presentation_; }

 private:
  HomeStatusPresentation presentation_;
  ShownState<std::pair<HomeStatusPresentation, int>> shown_;
  QWidget* dot_;
  QLabel* caption_;
  QLabel* statusText_;
  QWidget* messageRow_;
  PlainTextLabel* message_;
  QToolButton* copy_;
};

}  // namespace kq
