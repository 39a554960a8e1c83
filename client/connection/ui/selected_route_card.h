#pragma once
// The home screen's card of the selected node: its name (or the request to pick one) and a line of
// protocol and latency; a press opens the node picker.
#include <functional>

#include <QtWidgets/QWidget>

#include "client/connection/node_card.h"
#include "client/connection/ui/home_style.h"

class QLabel;

namespace kq {

class HomeCardButton;
class PlainTextLabel;

class SelectedRouteCard : public QWidget {
 public:
  SelectedRouteCard(std::function<void()> onOpenPicker, QWidget* parent = nullptr);

  void setSummary(const SelectedRouteSummary& summary);
  HomeCardButton* surface() const { return surface_; }

 private:
  std::function<void()> onOpenPicker_;
  ShownState<SelectedRouteSummary> shown_;
  HomeCardButton* surface_;
  QLabel* icon_;
  PlainTextLabel* title_;
  QWidget* line_;
  QLabel* protocol_;
  QLabel* separator_;
  QLabel* latency_;
  QLabel* chevron_;
};

}  // namespace kq
