/*
 * Builds the home page's widgets once and then keeps them: arrange() moves them into new layouts
 * when the size or the branding asks for another HomeLayout, and refresh() pushes inputs_ into
 * them. rebuild() replaces inputs_ and refreshes; a traffic sample takes the shorter way through
 * showSample(). User actions leave through the callbacks in actions_ and inputs_. The node picker
 * lives outside this widget tree, on a route over the window, so it is given its state separately.
 * refresh() reads layout_, so arrange() has to come first.
 */
#include "client/connection/ui/home_screen.h"

#include <QtCore/QLocale>
#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/connect_button_face.h"
#include "client/connection/home_account_warnings.h"
#include "client/connection/home_status.h"
#include "client/connection/node_card.h"
#include "client/connection/ui/connection_primary_action.h"
#include "client/connection/ui/home_brand.h"
#include "client/connection/ui/home_metrics.h"
#include "client/connection/ui/home_status_block.h"
#include "client/connection/ui/node_picker_panel.h"
#include "client/connection/ui/node_picker_route.h"
#include "client/connection/ui/route_mode_switch.h"
#include "client/connection/ui/selected_route_card.h"
#include "client/core/hubrin_traffic_rate.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/lanes/ui/entry_network_card.h"
#include "client/ui_kit/theme/app_theme.h"
#include "client/ui_kit/theme/branding_theme.h"
#include "client/ui_kit/controls/brand_mark.h"

namespace kq {
namespace {

QString qstr(const std::string& text) { return QString::fromStdString(text); }

// A layout of the widget's own, replacing the one it had (its widgets stay).
template <typename Layout>
Layout* freshLayout(QWidget* widget) {
  // Qt does not install a layout on a widget that still has one, so the old layout goes first.
  // Layouts nested in it go with it, which is why arrange() creates its inner rows anew each time.
  delete widget->layout();
  auto* layout = new Layout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

}  // namespace

HomeScreenParts HomeScreenParts::production() {
  HomeScreenParts parts;
  parts.clock = &Clock::system();
  parts.branding = &BrandingTheme::instance();
  HubrinTrafficRate& rates = HubrinTrafficRate::instance();
  // The spelled-out return type passes the reference on; a deduced one would make the lambda
  // return a copy.
  parts.rates.rates = [&rates]() -> const TrafficRates& { return rates.rates(); };
  // The new rates are dropped from the notification: a watcher learns that something changed and
  // reads the values through rates().
  parts.rates.watch = [&rates](std::function<void()> changed) {
    return rates.subscribe([changed = std::move(changed)](const TrafficRates&) { changed(); });
  };
  parts.iconPath = BrandMark::appIconPath();
  parts.entryPool = &EntryPool::instance();
  return parts;
}

// trafficSamples is kept by reference and read again in showSample(), so it has to outlive the
// screen.
HomeScreen::HomeScreen(HomeScreenInputs inputs, HomeActions actions, ObservableValue<HomeTrafficSample>& trafficSamples,
                       ObservableValue<int>& pickerRevision, HomeScreenParts parts, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), actions_(std::move(actions)), trafficSamples_(trafficSamples),
      parts_(std::move(parts)) {
  setObjectName(QStringLiteral("home_screen"));
  // The search field starts from the text the shell holds.
  searchText_ = qstr(inputs_.nodes.searchQuery);

  // Both brand bars exist from the start and arrange() shows one of them, so crossing the desktop
  // breakpoint creates no widgets.
  sidebar_ = new HomeBrandBar(HomeBrandBar::Kind::sidebar, nullptr, parts_.iconPath, this);
  mobileRow_ = new HomeBrandBar(HomeBrandBar::Kind::mobileRow, inputs_.onOpenHistory, parts_.iconPath, this);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("home_scroll"));
  // Lets the content fill the viewport, which gives the stretches in arrange() the spare height to
  // centre the canvas in.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("#home_scroll, #home_scroll > QWidget, #home_scroll_content { background: transparent; }"));
  content_ = new QWidget(scroll_);
  content_->setObjectName(QStringLiteral("home_scroll_content"));
  scroll_->setWidget(content_);

  canvas_ = new QWidget(content_);
  canvas_->setObjectName(QStringLiteral("home_connection_canvas"));
  statusGroup_ = new QWidget(canvas_);
  statusGroup_->setObjectName(QStringLiteral("home_status_group"));
  statusBlock_ = new HomeStatusBlock(statusGroup_);
  connectSlot_ = new QWidget(statusGroup_);
  connectSlot_->setObjectName(QStringLiteral("home_connect_button"));
  auto* toggle = new QWidget(connectSlot_);
  toggle->setObjectName(QStringLiteral("node_action_toggle_connection"));
  freshLayout<QHBoxLayout>(connectSlot_)->addWidget(toggle, 0, Qt::AlignLeading | Qt::AlignVCenter);
  // The callbacks in actions_ may be empty, and calling an empty std::function throws, hence the
  // check before each call.
  primary_ = new ConnectionPrimaryAction([this] {
    if (actions_.onToggleConnection) actions_.onToggleConnection();
  }, toggle);
  // Room for the shadow and the hover glow around the button.
  freshLayout<QHBoxLayout>(toggle)->addWidget(primary_);
  toggle->layout()->setContentsMargins(0, 4, 12, 16);

  routeGroup_ = new QWidget(canvas_);
  routeGroup_->setObjectName(QStringLiteral("home_route_group"));
  // A press handler cannot await, so the picker's coroutine runs detached and ends when the picker
  // has closed.
  selectedRoute_ = new SelectedRouteCard([this] {
    spawnDetached(openNodePicker(), "home node picker");
  }, routeGroup_);
  routeSwitch_ = new RouteModeSwitch([this](RouteMode mode) {
    if (actions_.onRouteModeChanged) actions_.onRouteModeChanged(mode);
  }, routeGroup_);
  // Starts without a press handler; refresh() sets it from inputs_ and hides the entry while there
  // is none.
  manageEntry_ = new ManageRoutingRulesEntry(nullptr, routeGroup_);
  // showSample() renames and hides this wrapper, not the card, because the card's style sheet
  // depends on the card's own name.
  metricsWrap_ = new QWidget(routeGroup_);
  metrics_ = new HomeMetricsCard(metricsWrap_);
  freshLayout<QVBoxLayout>(metricsWrap_)->addWidget(metrics_);
  warnings_ = new HomeAccountWarnings(routeGroup_);
  auto* route = freshLayout<QVBoxLayout>(routeGroup_);
  route->setSpacing(12);
  for (QWidget* w : std::initializer_list<QWidget*>{selectedRoute_, routeSwitch_, manageEntry_, metricsWrap_, warnings_})
    route->addWidget(w);
  // Compact, it takes no room until the pool has a hint or a recheck result to show.
  if (parts_.entryPool)
    route->addWidget(new EntryNetworkCard(true, AppLocalizations::of(locale()), *parts_.entryPool, routeGroup_));

  // A sample updates the metrics alone; going through refresh() would recompute the whole page for
  // each one.
  samplesWatch_ = trafficSamples_.subscribe([this](const HomeTrafficSample&) { showSample(); });
  revisionWatch_ = pickerRevision.subscribe([this](int) {
    if (route_) route_->panel()->refreshNodes();
  });
  if (parts_.branding)
    brandingListener_ = parts_.branding->addListener([this] {
      arrange();  // the branding may ask for the compact layout
      refresh();
    });
  themeListener_ = addAppThemeListener([this] { refresh(); });
  // The order matters: refresh() takes the status text size and the metrics look from the layout_
  // that arrange() fills in.
  arrange();
  refresh();
}

// Clearing *alive_ comes first, so an openNodePicker() still waiting for the picker to close knows
// that it must not touch the members any more.
HomeScreen::~HomeScreen() {
  *alive_ = false;
  removeAppThemeListener(themeListener_);
  if (parts_.branding) parts_.branding->removeListener(brandingListener_);
  // The route was created on the window, not on this screen, and its panel holds callbacks that
  // capture this, so it must not outlive the screen. If the route is already gone, the QPointer
  // yields null and the delete does nothing.
  delete route_.data();
}

void HomeScreen::rebuild(HomeScreenInputs inputs) {
  inputs_ = std::move(inputs);
  mobileRow_->setOnOpenHistory(inputs_.onOpenHistory);
  // The shell's stored query never overwrites what the user is typing.
  const QString query = qstr(inputs_.nodes.searchQuery);
  // While the debounce runs, the shell still holds an older query. If the user has typed "tok" and
  // the shell rebuilds with "to", the field keeps "tok".
  if (query != searchText_ && !searchDebounce_.active()) {
    searchText_ = query;
    if (route_) route_->panel()->setSearchText(searchText_);
  }
  refresh();
  schedulePickerRefresh();
}

// Falls back to "default" without a branding source, without a loaded branding, or when its
// setting is empty.
std::string HomeScreen::homeLayoutSetting() const {
  if (!parts_.branding || !parts_.branding->branding()) return "default";
  const std::string& layout = parts_.branding->branding()->homeLayout;
  return layout.empty() ? std::string("default") : layout;
}

// The frame, the scroll area's content and the canvas for the room the page has.
bool HomeScreen::arrange() {
  const HomeLayout next = HomeLayout::of(width(), height(), homeLayoutSetting());
  // arranged_ lets the first call through even if the computed layout happens to equal the
  // default-constructed layout_; otherwise the page would stay without layouts.
  if (arranged_ && next == layout_) return false;
  layout_ = next;
  arranged_ = true;

  auto* root = freshLayout<QVBoxLayout>(this);
  root->setContentsMargins(layout_.horizontalInset, layout_.verticalInset, layout_.horizontalInset, layout_.verticalInset);
  root->setSpacing(layout_.desktop ? 12 : 4);
  sidebar_->setVisible(layout_.desktop);
  mobileRow_->setVisible(!layout_.desktop);
  // The bar of the other layout stays a hidden child outside the root layout.
  root->addWidget(layout_.desktop ? sidebar_ : mobileRow_);
  root->addWidget(scroll_, 1);

  // Desktop: the canvas centred in content at least as tall as the viewport; mobile: from the top.
  auto* column = freshLayout<QVBoxLayout>(content_);
  // On the desktop this stretch and the one at the end share the spare height equally; on mobile
  // the inset is fixed and the spare height all goes below.
  if (layout_.desktop) column->addStretch(1);
  else column->addSpacing(layout_.mobileTopInset);
  auto* centred = new QHBoxLayout();
  centred->addStretch(0);
  // With the one non-zero stretch factor the canvas takes the width first; once it reaches
  // canvasMaxWidth, the rest is split between the two sides.
  centred->addWidget(canvas_, 1);
  centred->addStretch(0);
  column->addLayout(centred);
  column->addStretch(1);
  canvas_->setMaximumWidth(layout_.canvasMaxWidth);

  auto* status = freshLayout<QVBoxLayout>(statusGroup_);
  status->addWidget(statusBlock_);
  status->addSpacing(layout_.statusGap);
  status->addWidget(connectSlot_);
  routeGroup_->setMaximumWidth(layout_.routeGroupMaxWidth);
  // Side by side, the width is shared 5 to 4 between status and route group until the route group
  // reaches its cap.
  if (layout_.wide) {
    auto* row = freshLayout<QHBoxLayout>(canvas_);
    row->addWidget(statusGroup_, 5, Qt::AlignVCenter);
    row->addSpacing(layout_.groupGap);
    row->addWidget(routeGroup_, 4, Qt::AlignVCenter);
  } else {
    auto* stack = freshLayout<QVBoxLayout>(canvas_);
    stack->addWidget(statusGroup_);
    stack->addSpacing(layout_.groupGap);
    // As wide as its cap allows, from the start edge.
    auto* start = new QHBoxLayout();
    start->addWidget(routeGroup_, 1);
    start->addStretch(0);
    stack->addLayout(start);
  }
  return true;
}

// Derives everything the children show from inputs_, the branding, the theme and the locale. It
// serves as the common answer to a rebuild and to a change of any of these, so it has to be
// callable repeatedly.
void HomeScreen::refresh() {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  const AppPalette palette = AppPalette::of();
  const HomeConnectionStatus& status = inputs_.status;

  HomeBrand brand;
  // The fallback name covers both cases: no branding source at all, and a source without an app
  // name.
  brand.appName = parts_.branding ? parts_.branding->appName().value_or("bramo") : std::string("bramo");
  if (parts_.branding) brand.logoUrl = BrandMark::logoUrlOf(*parts_.branding);
  // Only the sidebar announces the service status; the mobile row gets an empty label.
  sidebar_->setBrand(brand, qstr(sidebarServiceStatusLabel(brand.appName, status, texts)));
  mobileRow_->setBrand(brand, QString());

  statusBlock_->setPresentation(HomeStatusPresentation::of(status, texts), layout_.statusTextSize);
  primary_->setFace(ConnectButtonFace::of(status, kPrimaryActionScale, texts, palette));
  selectedRoute_->setSummary(SelectedRouteSummary::of(inputs_.nodes, texts));
  routeSwitch_->setState(inputs_.nodes.routeMode, inputs_.nodes.ruleModeAllowed);
  manageEntry_->setVisible(static_cast<bool>(inputs_.onManageRoutingRules));
  manageEntry_->setOnPress(inputs_.onManageRoutingRules);
  manageEntry_->restyle();
  // The expiry is measured against the injected clock, which lets a test fix the date.
  warnings_->setChips(homeAccountWarnings(inputs_.account, parts_.clock->now(), texts));
  metrics_->setCardLook(layout_.wide);
  showSample();
}

// The metrics card always stands in the wide canvas (placeholders until connected); elsewhere the
// row is there only while connected.
void HomeScreen::showSample() {
  const bool connected = inputs_.status.connected;
  metricsWrap_->setObjectName(connected ? QStringLiteral("home_connection_metrics_wrapper")
                                        : QStringLiteral("home_speed_placeholder"));
  // Wide and disconnected shows the card with placeholders, narrow and disconnected hides the row,
  // and connected shows it in both. The wrapper's name tells the two connection states apart.
  metricsWrap_->setVisible(layout_.wide || connected);
  metrics_->setSample(connected ? std::optional<HomeTrafficSample>(trafficSamples_.value()) : std::nullopt);
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The status text's size and the metrics' look follow the arrangement.
  if (arrange()) refresh();
}

void HomeScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The texts are looked up through locale(), so a language switch needs them computed again.
  if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LayoutDirectionChange) refresh();
}

QCoro::Task<void> HomeScreen::openNodePicker() {
  // A second press while the picker is open ends here, so there is one route at a time.
  if (route_) co_return;
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  // The window's width decides, not the page's, since the picker covers the window; the choice is
  // made once, at opening.
  const bool sheet = window()->width() < NodePickerRoute::kSheetBelow;
  auto* panel = new NodePickerPanel(
      sheet, actions_, parts_.rates, [this](const QString& text) { onSearchEdited(text); },
      [this] {
        // The panel is built before its route, so this looks route_ up when it runs instead of
        // capturing it.
        if (route_) route_->close();
      });
  // The panel is created without a parent to inherit from, so language and direction are copied
  // over from the screen.
  panel->setLocale(locale());
  panel->setLayoutDirection(layoutDirection());
  panel->setSearchText(searchText_);
  panel->setState(inputs_.nodes, inputs_.status.connected, inputs_.account.planExpired());
  pickerOpen_ = true;
  route_ = new NodePickerRoute(window(), panel);
  // The screen may be destroyed while this coroutine is suspended. The coroutine keeps its own
  // share of the flag and, after the wait, touches a member only if the flag is still true, on the
  // normal and on the failing path.
  std::shared_ptr<bool> alive = alive_;
  SharedTask<void> closed = route_->closed();
  try {
    co_await closed;
  } catch (...) {
    if (*alive) pickerOpen_ = false;
    throw;
  }
  if (*alive) pickerOpen_ = false;
}

void HomeScreen::onSearchEdited(const QString& text) {
  // The text is stored at once, so a reopened picker starts from it, while the shell is told after
  // a pause: edits at 0, 100 and 200 ms lead to one call at about 500 ms.
  searchText_ = text;
  // Only the last keystroke of a burst reaches the shell.
  searchDebounce_ = parts_.clock->singleShot(kSearchDebounce, [this] {
    if (actions_.onSearchChanged) actions_.onSearchChanged(searchText_.toStdString());
  });
}

// An open picker is a route of its own: it is refreshed after the frame of every rebuild, once.
void HomeScreen::schedulePickerRefresh() {
  // Several rebuilds before the event loop runs again share one queued refresh. With this as the
  // context object, Qt drops the queued call if the screen is destroyed first.
  if (!route_ || pickerRefreshScheduled_) return;
  pickerRefreshScheduled_ = true;
  QMetaObject::invokeMethod(this, [this] { refreshPicker(); }, Qt::QueuedConnection);
}

void HomeScreen::refreshPicker() {
  // Cleared before the check below: if the picker closed in the meantime, a flag left set would
  // block the refreshes of the next one.
  pickerRefreshScheduled_ = false;
  if (!route_) return;
  ++pickerRefreshes_;
  route_->panel()->setState(inputs_.nodes, inputs_.status.connected, inputs_.account.planExpired());
}

}  // namespace kq
