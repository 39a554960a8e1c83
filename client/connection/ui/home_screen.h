#pragma once
// The page of the root shell's "Home" tab: whether the machine is protected and the switch that
// turns the connection on and off, the selected route with its node picker, the route mode, the
// traffic figures and the account warnings. It holds no connection logic: the shell builds it from
// its state at every change (rebuild) and it calls the shell's callbacks when the user acts.
//
// Between builds it keeps only the search field's text with its 300 ms debounce, whether the
// picker is open, and the primary action's hover. From 960 wide it takes the desktop layout (brand
// on top, canvas centred), below that the mobile one (brand row with the history button, canvas
// from the top); the canvas puts its status and route groups side by side when wide.
#include <chrono>
#include <functional>
#include <memory>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/connection/home_inputs.h"
#include "client/connection/home_layout.h"
#include "client/connection/ui/node_list_model.h"
#include "client/connection/ui/node_picker_route.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"

class QScrollArea;

namespace kq {

class BrandingTheme;
class EntryPool;
class ConnectionPrimaryAction;
class HomeAccountWarnings;
class HomeBrandBar;
class HomeMetricsCard;
class HomeStatusBlock;
class ManageRoutingRulesEntry;
class RouteModeSwitch;
class SelectedRouteCard;

struct HomeScreenInputs {
  HomeConnectionStatus status;
  HomeNodeState nodes;
  HomeAccountSummary account;
  std::function<void()> onOpenHistory;
  // Absent while the airport offers no rule subscriptions: the entry is not shown then.
  std::function<void()> onManageRoutingRules;
};

struct HomeScreenParts {
  Clock* clock = nullptr;
  BrandingTheme* branding = nullptr;
  NodeRateSource rates;
  QString iconPath;  // the app icon the brand mark shows for a web logo
  EntryPool* entryPool = nullptr;  // none: no entry network card

  // The system clock, the process-wide branding and the local daemon's rates.
  static HomeScreenParts production();
};

class HomeScreen : public QWidget {
 public:
  static constexpr double kPrimaryActionScale = 0.85;
  static constexpr std::chrono::milliseconds kSearchDebounce{300};

  HomeScreen(HomeScreenInputs inputs, HomeActions actions, ObservableValue<HomeTrafficSample>& trafficSamples,
             ObservableValue<int>& pickerRevision, HomeScreenParts parts = HomeScreenParts::production(),
             QWidget* parent = nullptr);
  ~HomeScreen() override;

  // The shell's new state.
  void rebuild(HomeScreenInputs inputs);
  // Shows the node picker over the window; done once it closed.
  QCoro::Task<void> openNodePicker();

  bool pickerOpen() const { return pickerOpen_; }
  NodePickerRoute* pickerRoute() const { return route_; }
  const HomeLayout& homeLayout() const { return layout_; }
  const QString& searchText() const { return searchText_; }
  int pickerRefreshes() const { return pickerRefreshes_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // True when the arrangement changed.
  bool arrange();
  void refresh();
  void showSample();
  void onSearchEdited(const QString& text);
  void schedulePickerRefresh();
  void refreshPicker();
  std::string homeLayoutSetting() const;

  HomeScreenInputs inputs_;
  HomeActions actions_;
  ObservableValue<HomeTrafficSample>& trafficSamples_;
  HomeScreenParts parts_;
  Subscription samplesWatch_, revisionWatch_;
  int brandingListener_ = 0;
  int themeListener_ = 0;

  HomeLayout layout_;
  bool arranged_ = false;
  QString searchText_;
  TimerHandle searchDebounce_;
  bool pickerOpen_ = false;
  bool pickerRefreshScheduled_ = false;
  int pickerRefreshes_ = 0;
  QPointer<NodePickerRoute> route_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  HomeBrandBar* sidebar_;
  HomeBrandBar* mobileRow_;
  QScrollArea* scroll_;
  QWidget* content_;
  QWidget* canvas_;
  QWidget* statusGroup_;
  HomeStatusBlock* statusBlock_;
  QWidget* connectSlot_;
  ConnectionPrimaryAction* primary_;
  QWidget* routeGroup_;
  SelectedRouteCard* selectedRoute_;
  RouteModeSwitch* routeSwitch_;
  ManageRoutingRulesEntry* manageEntry_;
  QWidget* metricsWrap_;
  HomeMetricsCard* metrics_;
  HomeAccountWarnings* warnings_;
};

}  // namespace kq
