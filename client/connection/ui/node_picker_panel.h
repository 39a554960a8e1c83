#pragma once
// The node picker's content: the header (title, subtitle, and on the side panel the refresh button
// and the tools menu), the search field, on the bottom sheet the row of actions, and the node list
// (a model and view, never a widget per node) or in its place the load failure, a spinner or a
// message. It only presents: every choice goes to the shell through the home screen's actions.
#include <functional>

#include <QtWidgets/QFrame>

#include "client/connection/home_inputs.h"
#include "client/connection/node_picker_content.h"
#include "client/connection/ui/node_list_model.h"
#include "client/ui_kit/theme/palettes.h"

class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kq {

class BackgroundAwareSpinner;
class NodeCardDelegate;
class PickerActionButton;

class NodePickerPanel : public QFrame {
 public:
  // `sheet`: the bottom sheet (with the drag handle and the actions row), else the side panel.
  // `onSearchEdited` gets every edit of the search field; `onChosen` runs after a node was chosen.
  NodePickerPanel(bool sheet, HomeActions actions, NodeRateSource rates,
                  std::function<void(const QString&)> onSearchEdited, std::function<void()> onChosen,
                  QWidget* parent = nullptr);

  void setState(const HomeNodeState& state, bool connected, bool planExpired);
  // The home screen's search text; an edit in progress is never overwritten by it.
  void setSearchText(const QString& text);
  // The list again: latency results written in place.
  void refreshNodes();

  bool sheet() const { return sheet_; }
  const NodePickerContent& content() const { return content_; }
  QLineEdit* searchField() const { return search_; }
  QListView* nodeList() const { return list_; }
  NodeListModel* model() const { return model_; }
  QMenu* moreMenu() const { return menu_; }

 private:
  QWidget* buildHeader();
  QWidget* buildActionsRow();
  QWidget* buildFailureView();
  void fillFailureView();
  void restyle();

  bool sheet_;
  HomeActions actions_;
  std::function<void(const QString&)> onSearchEdited_;
  std::function<void()> onChosen_;
  HomeNodeState state_;
  bool connected_ = false;
  NodePickerContent content_;
  std::optional<AppPalette> styledWith_;
  std::optional<std::pair<bool, bool>> busyShown_;  // refreshing, latency test running

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QToolButton* refresh_ = nullptr;
  BackgroundAwareSpinner* refreshSpinner_ = nullptr;
  QToolButton* more_ = nullptr;
  BackgroundAwareSpinner* moreSpinner_ = nullptr;
  QMenu* menu_ = nullptr;
  PickerActionButton* smartConnect_ = nullptr;
  PickerActionButton* refreshAction_ = nullptr;
  PickerActionButton* testLatency_ = nullptr;
  QLineEdit* search_ = nullptr;
  QStackedWidget* views_ = nullptr;
  QWidget* failure_ = nullptr;
  QVBoxLayout* failureColumn_ = nullptr;
  QWidget* loading_ = nullptr;
  QWidget* message_ = nullptr;
  QLabel* messageIcon_ = nullptr;
  QLabel* messageText_ = nullptr;
  QListView* list_ = nullptr;
  NodeListModel* model_ = nullptr;
  NodeCardDelegate* delegate_ = nullptr;
};

}  // namespace kq
