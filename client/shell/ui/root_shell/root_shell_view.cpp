/*
 * Draws the shell's window from the state held in RootShell: a navigation bar, the page of the
 * shown tab or sub-page, and a veil that fades a tab page during a switch. Clicks call into the
 * shell, and its onChanged callback leads back to sync(), which compares the state with what is
 * built and replaces only what differs. Bars come first, then the page, the selection marks and
 * the veil, because the later steps look up widgets the earlier ones made. Replaced widgets go
 * through retire(), which takes them out of the layout at once and deletes them later.
 */
#include "client/shell/ui/root_shell/root_shell_view.h"

#include <algorithm>

#include <QtCore/QLocale>
#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtCore/QTimer>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/bundles/ui/bundle_status_screen.h"
#include "client/connection/ui/connection_history_page.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/settings_page.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/controls/sub_page_header.h"
#include "client/shell/ui/screens/personal_theme_editor_dialog.h"
#include "client/support/ui/tools_page_frame.h"

namespace kq {
namespace {

// The index is the shell's tab number and the text becomes part of the widgets' object names. Both
// bars walk indexes 0 to 4; index 5 has no navigation entry and is reached in the top bar by its
// own icon button. A changed key changes the names that updateSelection() searches for.
constexpr const char* kTabKeys[kShellTabCount] = {"connect", "subscription", "invite", "announcement", "profile", "settings"};

QString q(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a zero byte, so its length is passed along with the pointer.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
QString rgba(Color c, double opacity = 1.0) {
  const QColor color = QColor::fromRgba(c.argb);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(opacity * color.alphaF());
}

// Covers a tab page with the window's background, `coverage` from 0 (clear) to 1 (hidden). Qt
// cannot nest graphics effects, so an opacity effect over the page would stop its own shadows.
class TabVeil : public QWidget {
 public:
  // The veil is a child of the page, so it is destroyed with it. It lets mouse events through to
  // the page below, follows the page's size through an event filter, and is raised above the
  // children the page already has. The explicit show() is needed because a child added to a
  // visible parent stays hidden.
  explicit TabVeil(QWidget* page) : QWidget(page) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(page->rect());
    page->installEventFilter(this);
    raise();
    show();
  }
  qreal coverage() const { return coverage_; }
  void setCoverage(qreal coverage) {
    coverage_ = coverage;
    update();
  }

 protected:
  // Returning false lets the page go on to handle its own resize; the veil only copies the new
  // size.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
  // Fills with the palette's window colour at an alpha equal to the coverage, so 0.25 leaves the
  // page three quarters visible. Taking the colour at paint time keeps it in step with the theme.
  void paintEvent(QPaintEvent*) override {
    QColor veil = palette().color(QPalette::Window);
    veil.setAlphaF(coverage_);
    QPainter(this).fillRect(rect(), veil);
  }

 private:
  qreal coverage_ = 0.0;
};

// Accepts null, so callers can pass the result of findChild() for a button the present layout does
// not have. A property that was never set reads as false, so clearing it on a fresh widget costs
// nothing. The early return matters because updateSelection() runs at every sync.
void setSelected(QWidget* widget, bool selected) {
  if (!widget || widget->property("selected").toBool() == selected) return;
  widget->setProperty("selected", selected);
  // A style sheet rule such as [selected="true"] is not evaluated again when a dynamic property
  // changes; taking the style off and putting it back makes the new value show.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

// A label in a pressable surface, with the selected indicator below it.
// The top bar entries' left plus right margin.
constexpr int kNavItemSideMargins = 16;
// The nav row takes nearly all of the top bar's free width up to its widest; the stretch on either
// side of it takes the rest.
constexpr int kNavRowStretch = 64;

// Builds one tab entry for either bar: the bottom form has a 42 by 28 pill above the text, the top
// form a 2 px line below it. The parts are named after the key with "_label" and "_indicator"
// added, and start unselected; updateSelection() later sets the property on the item and its
// children, which the style rules here react to.
QWidget* navItem(const QString& key, const QString& label, std::function<void()> onTap, bool bottom, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  // In the top form the left and right margins are half of kNavItemSideMargins each, 8 and 8.
  // buildTopBar() adds the same constant when it measures how wide an entry must be, so the two
  // have to stay in agreement.
  column->setContentsMargins(bottom ? 12 : kNavItemSideMargins / 2, bottom ? 8 : 4, bottom ? 12 : kNavItemSideMargins / 2,
                             bottom ? 8 : 0);
  column->setSpacing(4);
  if (bottom) {
    auto* pill = new QLabel(body);
    pill->setObjectName(key + QStringLiteral("_indicator"));
    pill->setFixedSize(42, 28);
    pill->setStyleSheet(QStringLiteral("QLabel{border-radius:12px;background:transparent;}"
                                       "QLabel[selected=\"true\"]{background:%1;}")
                            .arg(rgba(palette.brand, 0.1)));
    column->addWidget(pill, 0, Qt::AlignHCenter);
  }
  auto* text = new PlainTextLabel(label, 1, body);
  // With the width ignored, a long label does not push its entry wider than its share. The equal
  // stretch factors in the bars then really give equal entries, and a label gets cut before it can
  // widen the window.
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  text->setObjectName(key + QStringLiteral("_label"));
  text->setTextAlignment(Qt::AlignCenter);
  // The selected weight of 600 is the widest form of the text. The top bar measures its labels at
  // 14 px in that weight, so a change of size or weight here needs the same change there.
  text->setStyleSheet(QStringLiteral("QLabel{font-size:%1px;font-weight:%2;color:%3;}"
                                     "QLabel[selected=\"true\"]{font-weight:600;color:%4;}")
                          .arg(bottom ? 12 : 14)
                          .arg(bottom ? 400 : 500)
                          .arg(rgba(palette.textSecondary), rgba(palette.textPrimary)));
  column->addWidget(text);
  if (!bottom) {
    auto* indicator = new QLabel(body);
    indicator->setObjectName(key + QStringLiteral("_indicator"));
    indicator->setFixedHeight(2);
    indicator->setContentsMargins(14, 0, 14, 0);
    indicator->setStyleSheet(QStringLiteral("QLabel{background:transparent;margin:0 14px;}"
                                            "QLabel[selected=\"true\"]{background:%1;}")
                                 .arg(rgba(palette.brand)));
    column->addWidget(indicator);
  }
  PressableSurface::Options options;
  options.onTap = std::move(onTap);
  options.minimumSize = 48;
  options.semanticLabel = label;
  auto* item = new PressableSurface(body, options, parent);
  item->setObjectName(key);
  item->setStyleSheet(QStringLiteral("PressableSurface[selected=\"true\"]{background:%1;border-radius:8px;}")
                          .arg(rgba(palette.brand, 0.1)));
  return item;
}

// Makes a square icon button whose key lets updateSelection() find and mark it. The callback is
// called without a check on each click, so it must not be empty; callers with an optional action
// wrap or test it first.
QToolButton* iconButton(const QString& key, const QString& glyph, const QString& tooltip, std::function<void()> onTap,
                        QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setText(glyph);
  button->setToolTip(tooltip);
  // Spoken by its purpose, not by its symbol.
  button->setAccessibleName(tooltip);
  button->setFixedSize(48, 48);
  button->setAutoRaise(true);
  button->setStyleSheet(QStringLiteral("QToolButton{font-size:20px;border:none;border-radius:12px;color:%1;}"
                                       "QToolButton[selected=\"true\"]{background:%2;color:%3;}")
                            .arg(rgba(palette.textSecondary), rgba(palette.brand, 0.1), rgba(palette.brand)));
  // The button is also the context object, so the connection and the callback it holds go away
  // with the button when the bar is replaced.
  QObject::connect(button, &QToolButton::clicked, button, [onTap = std::move(onTap)] { onTap(); });
  return button;
}

// Makes one full-width row button for the profile page. The callback has to be callable, since a
// click runs it unchecked.
QPushButton* entry(const QString& key, const QString& label, std::function<void()> onTap, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(key);
  setThemeRole(button, kRoleOutlined);
  button->setMinimumHeight(48);
  QObject::connect(button, &QPushButton::clicked, button, [onTap = std::move(onTap)] { onTap(); });
  return button;
}

// What stands where a subsystem's page will be.
QLabel* unavailable(QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(pickZhOrEn(parent, "暂未开放", "Not available yet").data()), parent);
  label->setObjectName(QStringLiteral("page_unavailable"));
  label->setAlignment(Qt::AlignCenter);
  setTextStyle(label, "titleMedium");
  return label;
}

}  // namespace

// A widget may be replaced from inside one of its own signals: it leaves now, and goes later.
void RootShellView::retire(QWidget* widget) {
  // Null is normal here: at the first build there is no earlier bar or page to remove.
  if (!widget) return;
  layout_->removeWidget(widget);
  widget->hide();
  // Until the deferred deletion runs, the old widget is still a child of the view. Clearing its
  // name and those of its descendants keeps findChild() from returning it in place of the new
  // widget with the same key.
  widget->setObjectName(QString());
  for (QWidget* child : widget->findChildren<QWidget*>()) child->setObjectName(QString());
  widget->deleteLater();
}

// The layout and wide_ must be ready before the first sync(), which builds the bars from them. The
// view takes the shell's onChanged callback for itself and keeps a reference to the shell, so the
// shell has to outlive the view.
RootShellView::RootShellView(RootShell& shell, RootShellViewOptions options, QWidget* parent)
    : QWidget(parent), shell_(shell), options_(std::move(options)), home_(shell) {
  setObjectName(QStringLiteral("root_shell"));
  setAutoFillBackground(true);  // the window colour of the installed theme
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  wide_ = width() >= kWideMinimum;
  shell_.onChanged = [this] { sync(); };
  sync();
}

// The callback captures this view, so it is cleared before the view is gone; a later change in the
// shell would otherwise call into a destroyed object.
RootShellView::~RootShellView() { shell_.onChanged = nullptr; }

void RootShellView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::LocaleChange:
    case QEvent::LanguageChange:
    case QEvent::LayoutDirectionChange:
      // Theme and texts are baked into the built widgets: build them again, once per burst.
      if (restylePending_) break;
      // A theme or language change can deliver several of these events in a row. The first one
      // queues the rebuild and the rest are dropped until it has run. The timer is bound to this
      // view, so it does not fire after the view is destroyed.
      restylePending_ = true;
      QTimer::singleShot(0, this, [this] {
        restylePending_ = false;
        // Clearing the flag and the key makes both comparisons in sync() fail, so bars and page
        // are built anew. An empty key cannot match, since contentKey() starts with "w" or "n".
        barsBuilt_ = false;
        contentKey_.clear();
        sync();
      });
      break;
    default:
      break;
  }
}

// Only crossing kWideMinimum leads to a sync; other size changes are left to the layouts. A window
// exactly kWideMinimum wide counts as wide.
void RootShellView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = width() >= kWideMinimum;
  if (wide != wide_) {
    wide_ = wide;
    sync();
  }
}

// The default case gives index 5 its text and would do the same for an index out of range, so
// callers must keep to valid tab numbers.
QString RootShellView::tabLabel(int tab) const {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  switch (tab) {
    case 0: return QString::fromUtf8(pickZhOrEn(this, "首页", "Home").data());
    case 1: return QString::fromUtf8(pickZhOrEn(this, "订阅", "Subscription").data());
    case 2: return q(texts.invite());
    case 3: return q(texts.announcement());
    case 4: return q(texts.profile());
    default: return q(texts.settings());
  }
}

// The device and order rows of the profile page take their labels from here too, so a row and the
// header of the page it opens read the same. No sub-page gives an empty string.
QString RootShellView::subPageTitle(SubPage page) const {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  switch (page) {
    case SubPage::deviceManagement: return q(texts.deviceManagement());
    case SubPage::orderHistory: return q(texts.orderHistoryTitle());
    case SubPage::tools: return q(texts.tools());
    case SubPage::checkout: return QString::fromUtf8(pickZhOrEn(this, "确认订单", "Checkout").data());
    case SubPage::connectionHistory: return q(texts.connectionHistory());
    case SubPage::ruleSubscription: return QString::fromUtf8(pickZhOrEn(this, "规则订阅", "Rule Subscriptions").data());
    case SubPage::customerService: return q(texts.customerService());
    case SubPage::bundleRuntimeDetails:
      return QString::fromUtf8(pickZhOrEn(this, "订阅运行时详情", "Bundle Runtime Details").data());
    case SubPage::none: break;
  }
  return {};
}

// Brings the window in line with the shell and can be called at any time, since each part is
// replaced only if its recorded inputs differ. The bars go first because the page's place in the
// layout depends on the top bar, and the selection goes after both because it marks widgets that a
// rebuild has just created.
void RootShellView::sync() {
  const bool cs = shell_.customerServiceEnabled();
  // The bars depend on the layout and on whether customer service is enabled, which adds or
  // removes a button. Other changes of state touch only the selection marks.
  if (!barsBuilt_ || barsBuiltWide_ != wide_ || barsCs_ != cs) rebuildBars();
  const std::string key = contentKey();
  // A page is built when what it shows changed; the home screen takes the shell's state at every
  // redraw, keeping its search text, its open picker and its hover.
  if (key != contentKey_) {
    contentKey_ = key;
    rebuildContent();
  } else if (homeScreen_ && !shell_.switching()) {
    homeScreen_->rebuild(homeInputs());
  }
  updateSelection();
  // The tab page fades out while a tab switch runs, under a veil of the window's background that
  // exists only while it is needed.
  const qreal target = shell_.switching() ? 1.0 : 0.0;
  // A veil is made only for a tab page and only when a switch needs one. If the page is replaced
  // while the shell still reports a switch, fade_ has been cleared and the new page gets a veil of
  // its own.
  if (!fade_ && target > 0.0 && content_ && shell_.subPage() == SubPage::none) fade_ = new TabVeil(content_);
  // The cast relies on fade_ being given nothing but a TabVeil or null in this code.
  auto* veil = static_cast<TabVeil*>(fade_.data());
  if (veil && veil->coverage() != target) {
    auto* animation = new QVariantAnimation(veil);
    animation->setDuration(static_cast<int>(animationDuration(std::chrono::milliseconds(150)).count()));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(veil->coverage());
    animation->setEndValue(target);
    connect(animation, &QVariantAnimation::valueChanged, veil, [veil](const QVariant& v) { veil->setCoverage(v.toReal()); });
    if (target <= 0.0) {
      // Later: the veil owns the animation that is finishing.
      connect(animation, &QAbstractAnimation::finished, veil, [veil] { veil->deleteLater(); });
    }
    // Started last, because an animation with zero duration finishes inside start(), and both
    // signals must be connected by then.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

// Describes in one string what the present page was built from; sync() rebuilds the page when the
// string changes. A value baked into a page refreshes that page only if it is part of this key, so
// a page that starts to show another piece of state needs it added here. The layout letter is
// included because pages differ between wide and narrow.
std::string RootShellView::contentKey() const {
  std::string key = wide_ ? "w" : "n";
  key += "|" + std::to_string(shell_.shownTab()) + "|" + std::string(enumName(shell_.subPage()));
  if (shell_.subPage() == SubPage::checkout && shell_.chosenPlan()) key += "|plan" + std::to_string(shell_.chosenPlan()->id);
  if (shell_.subPage() == SubPage::customerService) key += shell_.customerServiceEnabled() ? "|cs" : "|nocs";
  // The routing rules entry follows the airport in force.
  if (shell_.subPage() == SubPage::none && shell_.shownTab() == 5) key += shell_.ruleSubscriptionsOffered() ? "|rules" : "|norules";
  // The two flags are written as 1 or 0, so plans that are ready, not failed and three in number
  // add "|103".
  if (shell_.subPage() == SubPage::none && shell_.shownTab() == 1)
    key += "|" + std::to_string(shell_.plansReady()) + std::to_string(shell_.plansFailed()) + std::to_string(shell_.plans().size());
  if (shell_.subPage() == SubPage::none && shell_.shownTab() == 1) {
    const std::optional<ShellSubscription>& s = shell_.subscription();
    key += "|" + std::to_string(shell_.subscriptionLoaded());
    // Upload and download go in as their sum: 10 up and 5 down with plan 2, no expiry and a total
    // of 100 add "|2,0,100,15," and then the plan's name. Traffic moving from one figure to the
    // other with the same sum leaves the page as it is.
    if (s)
      key += "|" + std::to_string(s->planId) + "," + std::to_string(s->expiresAt) + "," + std::to_string(s->total) + "," +
             std::to_string(s->upload + s->download) + "," + s->planName.value_or("");
  }
  return key;
}

// Records the inputs that sync() compares before it builds, then replaces whichever bar stands.
// The top bar is inserted at index 0 because a page may already be in the layout; the bottom bar
// is appended after it.
void RootShellView::rebuildBars() {
  barsBuilt_ = true;
  barsBuiltWide_ = wide_;
  barsCs_ = shell_.customerServiceEnabled();
  retire(topBar_);
  retire(bottomBar_);
  if (wide_) {
    topBar_ = buildTopBar();
    layout_->insertWidget(0, topBar_);
  } else {
    bottomBar_ = buildBottomBar();
    layout_->addWidget(bottomBar_);
  }
}

// Lays out the window controls, the five tab entries between two stretches, and the icon buttons.
// No entry is marked here; sync() calls updateSelection() once the bars exist.
QWidget* RootShellView::buildTopBar() {
  const AppPalette palette = AppPalette::of();
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("shell_top_bar"));
  bar->setFixedHeight(60);
  bar->setStyleSheet(QStringLiteral("#shell_top_bar{border-bottom:1px solid %1;}").arg(rgba(palette.border)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(18, 0, 18, 0);
  // Without supplied controls an empty widget takes their place, so the 92 px stay reserved and
  // the rest of the bar does not shift.
  auto* lights = options_.windowControls ? options_.windowControls(bar) : new QWidget(bar);
  lights->setObjectName(QStringLiteral("shell_window_controls"));
  lights->setFixedWidth(92);
  row->addWidget(lights, 0, Qt::AlignVCenter);
  row->addStretch(1);
  auto* nav = new QWidget(bar);
  nav->setObjectName(QStringLiteral("shell_nav_row"));
  // Five equal entries in 320 or 380 px, and wider where the bar has room and a label (selected,
  // so at its heaviest) would otherwise be cut: "Subscription" does not fit a fifth of 320 px. The
  // row's minimum stays 320 or 380, so it never holds the window above the narrow layout's width.
  QFont labelFont = nav->font();
  labelFont.setPixelSize(14);
  labelFont.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(labelFont);
  int widestEntry = 0;
  for (int tab = 0; tab < 5; ++tab)
    widestEntry = std::max(widestEntry, metrics.horizontalAdvance(tabLabel(tab)) + kNavItemSideMargins + 2);
  // With a base of 320, a widest label of 90 px makes an entry of 90 + 16 + 2 = 108 and lets the
  // row grow to 540. With 40 px the entries need only 5 * 58 = 290, so the maximum stays at 320
  // and cannot fall below the minimum.
  const int baseWidth = width() >= 1160 ? 380 : 320;
  nav->setFixedHeight(52);
  nav->setMinimumWidth(baseWidth);
  nav->setMaximumWidth(std::max(baseWidth, 5 * widestEntry));
  auto* navRow = new QHBoxLayout(nav);
  navRow->setContentsMargins(0, 0, 0, 0);
  navRow->setSpacing(0);
  for (int tab = 0; tab < 5; ++tab) {
    // The tab number is captured by value because the loop variable is gone when the click comes.
    // Switching is a coroutine and a click handler cannot wait for it, so it is started detached.
    navRow->addWidget(navItem(QStringLiteral("sidebar_nav_%1").arg(QLatin1String(kTabKeys[tab])), tabLabel(tab),
                              [this, tab] { spawnDetached(shell_.switchTab(tab), "tab switch"); }, false, nav),
                      1);
  }
  row->addWidget(nav, kNavRowStretch);
  row->addStretch(1);
  const AppLocalizations& texts = AppLocalizations::of(locale());
  if (shell_.customerServiceEnabled()) {
    row->addWidget(iconButton(QStringLiteral("sidebar_customer_service"), QStringLiteral("✉"), q(texts.customerService()),
                              [this] { shell_.openSubPage(SubPage::customerService); }, bar));
  }
  row->addWidget(iconButton(QStringLiteral("sidebar_connection_history"), QStringLiteral("↺"), q(texts.connectionHistory()),
                            [this] { shell_.openSubPage(SubPage::connectionHistory, "ConnectionHistory"); }, bar));
  row->addWidget(iconButton(QStringLiteral("sidebar_settings"), QStringLiteral("⚙"), q(texts.settings()),
                            [this] { spawnDetached(shell_.switchTab(5), "tab switch"); }, bar));
  // The mode is read once, while the bar is built, and fixes both the symbol and the tooltip. A
  // palette change makes changeEvent() build the bar again, which reads the mode anew. Without a
  // lightTheme callback the dark form is shown.
  const bool light = options_.lightTheme && options_.lightTheme();
  auto* theme = iconButton(QStringLiteral("sidebar_theme_toggle"), light ? QStringLiteral("☀") : QStringLiteral("☾"),
                           q(texts.theme()) + QStringLiteral(": ") + (light ? q(texts.lightMode()) : q(texts.darkMode())),
                           [this] {
                             if (options_.toggleTheme) options_.toggleTheme();
                           },
                           bar);
  row->addWidget(theme);
  return bar;
}

// The narrow counterpart of the top bar: the same five tabs under "mobile_nav_" names, with no
// window controls and no icon buttons.
QWidget* RootShellView::buildBottomBar() {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("shell_bottom_bar"));
  bar->setStyleSheet(QStringLiteral("#shell_bottom_bar{border-top:1px solid %1;}").arg(rgba(AppPalette::of().border)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  bar->setFixedHeight(84);
  for (int tab = 0; tab < 5; ++tab) {
    row->addWidget(navItem(QStringLiteral("mobile_nav_%1").arg(QLatin1String(kTabKeys[tab])), tabLabel(tab),
                           [this, tab] { spawnDetached(shell_.switchTab(tab), "tab switch"); }, true, bar),
                   1);
  }
  return bar;
}

// Customer service and connection history have their own buttons in the top bar, so while one is
// open that button is marked and no top tab is. Other sub-pages leave the tab marked: order
// history over tab 1 keeps "sidebar_nav_subscription" selected. The bottom bar has no such buttons
// and marks the shown tab regardless.
void RootShellView::updateSelection() {
  const SubPage page = shell_.subPage();
  const bool overlay = page == SubPage::customerService || page == SubPage::connectionHistory;
  for (int tab = 0; tab < 5; ++tab) {
    const bool wideSelected = shell_.shownTab() == tab && !overlay;
    for (const QString& key : {QStringLiteral("sidebar_nav_%1").arg(QLatin1String(kTabKeys[tab])),
                               QStringLiteral("mobile_nav_%1").arg(QLatin1String(kTabKeys[tab]))}) {
      const bool selected = key.startsWith(QLatin1String("sidebar")) ? wideSelected : shell_.shownTab() == tab;
      // Names from both bars are tried, and those of the bar that is not built are simply not
      // found.
      if (auto* item = findChild<QWidget*>(key)) {
        setSelected(item, selected);
        // The label and the indicator have style rules of their own that test the property on
        // themselves, so marking the item alone would leave them unchanged.
        for (auto* part : item->findChildren<QWidget*>()) setSelected(part, selected);
      }
    }
  }
  setSelected(findChild<QWidget*>(QStringLiteral("sidebar_settings")), shell_.shownTab() == 5 && !overlay);
  setSelected(findChild<QWidget*>(QStringLiteral("sidebar_customer_service")), page == SubPage::customerService);
  setSelected(findChild<QWidget*>(QStringLiteral("sidebar_connection_history")), page == SubPage::connectionHistory);
}

void RootShellView::rebuildContent() {
  retire(content_);
  // Both point into the page that has just been retired. Left set, the next sync() would refresh
  // the old home screen or animate the old veil instead of working on the new page.
  fade_ = nullptr;
  homeScreen_ = nullptr;
  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  if (shell_.subPage() != SubPage::none) {
    box->setObjectName(QStringLiteral("page_content_subpage"));
    // The narrow layout asks for a header on each sub-page, since it has no top bar to leave the
    // page by.
    column->addWidget(buildSubPage(!wide_, box));
  } else {
    const int tab = shell_.shownTab();
    box->setObjectName(QStringLiteral("page_content_%1").arg(QLatin1String(kTabKeys[tab])));
    column->addWidget(buildTabPage(tab, box));
  }
  content_ = box;
  // The page goes after the top bar in the wide layout and before the bottom bar in the narrow
  // one. The indexes hold because retire() has already taken the old page out. The stretch of 1
  // gives the page the height the bars leave over.
  layout_->insertWidget(wide_ ? 1 : 0, box, 1);
  if (bottomBar_) bottomBar_->setVisible(shell_.subPage() == SubPage::none);
}

// Collects the part of the home screen's data that sync() hands over again at each redraw. What
// buildHome() passes beside it goes in only at construction.
HomeScreenInputs RootShellView::homeInputs() {
  HomeScreenInputs inputs;
  inputs.status = home_.status();
  inputs.nodes = home_.nodes();
  inputs.account = home_.account();
  inputs.onOpenHistory = home_.openHistory();
  inputs.onManageRoutingRules = home_.manageRoutingRules();
  return inputs;
}

QWidget* RootShellView::buildHome(QWidget* parent) {
  auto* screen = new HomeScreen(homeInputs(), home_.actions(), home_.trafficSamples(), home_.pickerRevision(),
                                options_.homeParts ? options_.homeParts() : HomeScreenParts::production(), parent);
  // Remembered so that sync() can update this screen in place rather than build it again.
  homeScreen_ = screen;
  return screen;
}

// settingsParts is called without a check, so the caller must have tested it, as buildTabPage()
// does. The settings pointer inside it is used at once and must not be null. The switches get
// their starting values from the stored settings, with "auto" when no language is stored.
QWidget* RootShellView::buildSettings(QWidget* parent) {
  SettingsPageParts parts = options_.settingsParts();
  parts.openPortsDialog = options_.openPortsDialog;
  parts.openLanSharing = options_.openLanSharing;
  parts.openCustomDns = options_.openCustomDns;
  SettingsService* settings = parts.settings;
  SettingsPageInputs inputs;
  inputs.language = settings->language().value_or("auto");
  inputs.notifications = settings->notifications();
  inputs.autoConnect = settings->autoConnect();
  inputs.killSwitch = settings->killSwitch();
  inputs.routingRulesSupported = shell_.ruleSubscriptionsOffered();
  // The callbacks hold a reference to the shell, not to this view, so they rely only on the shell
  // being alive.
  RootShell& shell = shell_;
  inputs.onTunnelModeChanged = [&shell](TunnelMode mode) { spawnDetached(shell.changeTunnelMode(mode), "tunnel mode change"); };
  inputs.onLanguageChanged = [&shell](const std::string& code) { spawnDetached(shell.onLanguageChanged(code), "language change"); };
  inputs.onNotificationsChanged = [&shell](bool on) {
    spawnDetached(shell.onNotificationsChanged(on), "announcement notifications setting");
  };
  inputs.onAutoConnectChanged = [&shell](bool on) { spawnDetached(shell.onAutoConnectChanged(on), "auto-connect setting"); };
  inputs.onKillSwitchChanged = [&shell](bool on) { spawnDetached(shell.onKillSwitchChanged(on), "kill switch setting"); };
  // Unlike the neighbouring callbacks, this one returns the shell's result to the page instead of
  // starting the work detached.
  inputs.onPortsSaved = [&shell] { return shell.applyLocalProxyPorts(); };
  inputs.onOpenRuleSubscriptions = [&shell] { shell.openSubPage(SubPage::ruleSubscription, "RuleSubscription"); };
  inputs.onOpenTools = [&shell] { shell.openSubPage(SubPage::tools, "Tools"); };
  inputs.onOpenBundleRuntimeDetails = [&shell] { shell.openSubPage(SubPage::bundleRuntimeDetails, "BundleRuntimeDetails"); };
  return new SettingsPage(std::move(inputs), std::move(parts), parent);
}

// Adds the rows to three columns, which may be three places on a supplied profile page or one and
// the same column in the fallback page. In the second case the rows simply follow each other:
// account, support, sign out. Optional rows are decided while the page is built.
void RootShellView::addProfileEntries(const ProfileSections& sections, QWidget* page) {
  const auto pick = [page](const char* zh, const char* en) { return QString::fromUtf8(pickZhOrEn(page, zh, en).data()); };
  QVBoxLayout* column = sections.account;
  column->addWidget(entry(QStringLiteral("profile_devices"), subPageTitle(SubPage::deviceManagement),
                          [this] { shell_.openSubPage(SubPage::deviceManagement, "DeviceManagement"); }, page));
  column->addWidget(entry(QStringLiteral("profile_orders"), subPageTitle(SubPage::orderHistory),
                          [this] { shell_.openSubPage(SubPage::orderHistory, "OrderHistory"); }, page));
  // The row needs both the action and a present yes from passwordChangeOffered; the action alone
  // is not enough.
  if (options_.changePassword && options_.passwordChangeOffered && options_.passwordChangeOffered()) {
    // Over the view, which outlives a rebuilt page.
    column->addWidget(entry(QStringLiteral("profile_change_password"),
                            q(AppLocalizations::of(locale()).resetPassword()),
                            [this] { options_.changePassword(this); }, page));
  }
  column->addWidget(entry(QStringLiteral("profile_network_settings"), q(AppLocalizations::of(locale()).connectionMode()),
                          [this] { shell_.openNetworkSettings(); }, page));
  if (options_.themeMode && options_.setThemeMode) column->addWidget(themeRow(page));
  column = sections.support;
  column->addWidget(entry(QStringLiteral("profile_check_update"), pick("检查更新", "Check for updates"),
                          [this] { spawnDetached(shell_.checkForUpdateManually(), "manual update check"); }, page));
  struct Link {
    const char* key;
    const char* setting;
    const char* zh;
    const char* en;
    // Each link carries the shell method that opens it, so a single loop can test the setting,
    // build the row and bind the right call.
    QCoro::Task<void> (RootShell::*open)();
  };
  for (const Link& link : {Link{"profile_help", "help_url", "帮助", "Help", &RootShell::openHelp},
                           Link{"profile_terms", "terms_url", "服务条款", "Terms", &RootShell::openTerms},
                           Link{"profile_privacy", "privacy_url", "隐私政策", "Privacy", &RootShell::openPrivacyPolicy}}) {
    if (!shell_.hasBrandingLink(link.setting)) continue;
    // Copied out of the table, because the entries live only as long as the loop while the click
    // handler stays with the button.
    auto open = link.open;
    column->addWidget(entry(QString::fromLatin1(link.key), pick(link.zh, link.en),
                            [this, open] { spawnDetached((shell_.*open)(), "branding link"); }, page));
  }
  if (options_.signOut)
    sections.logout->addWidget(entry(QStringLiteral("profile_sign_out"), pick("退出登录", "Sign out"), options_.signOut, page));
}

// Dark, system and light; the stored mode's button is marked, a press stores its mode.
QWidget* RootShellView::themeRow(QWidget* page) {
  const auto pick = [page](const char* zh, const char* en) { return QString::fromUtf8(pickZhOrEn(page, zh, en).data()); };
  auto* row = new QWidget(page);
  row->setObjectName(QStringLiteral("profile_theme"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 0, 16, 0);
  layout->addWidget(new QLabel(q(AppLocalizations::of(locale()).theme()), row), 1);
  struct Choice {
    AppThemeMode mode;
    const char* key;
    const char* zh;
    const char* en;
  };
  const Choice choices[] = {{AppThemeMode::dark, "profile_theme_dark", "深色", "Dark"},
                            {AppThemeMode::system, "profile_theme_system", "跟随系统", "System"},
                            {AppThemeMode::light, "profile_theme_light", "浅色", "Light"}};
  // The list is shared because each click handler keeps its own copy of mark. The copies are made
  // while the list is still being filled, and sharing lets the first button's handler reach the
  // buttons added after it.
  auto buttons = std::make_shared<std::vector<std::pair<QPushButton*, Choice>>>();
  // The tooltips are English in every language.
  const auto mark = [buttons](AppThemeMode selected) {
    for (const auto& [button, choice] : *buttons) {
      const bool on = choice.mode == selected;
      // Pressing a checkable button flips it, so pressing the one already selected would switch it
      // off. Setting each button's state here puts that right and leaves exactly the stored mode
      // checked.
      button->setChecked(on);
      button->setToolTip(on ? QStringLiteral("Selected theme") : QStringLiteral("Select theme"));
      // The selected button goes by "profile_selected_theme_mode" and gets its own key back when
      // another mode is chosen.
      button->setObjectName(on ? QStringLiteral("profile_selected_theme_mode")
                               : QString::fromLatin1(choice.key));
    }
  };
  for (const Choice& choice : choices) {
    auto* button = new QPushButton(pick(choice.zh, choice.en), row);
    button->setCheckable(true);
    setThemeRole(button, kRoleOutlined);
    buttons->emplace_back(button, choice);
    connect(button, &QPushButton::clicked, row, [this, mark, mode = choice.mode] {
      // Storing the mode may change the palette and so call for a rebuild of the page.
      // changeEvent() puts that off to a later turn of the event loop, so the buttons still exist
      // when mark() runs next.
      options_.setThemeMode(mode);
      mark(mode);
    });
    layout->addWidget(button);
  }
  mark(options_.themeMode());
  // The colour editor works on the settings service that comes with these parts, so without them
  // the button is left out.
  if (options_.settingsParts) {
    auto* colours = new QToolButton(row);
    colours->setObjectName(QStringLiteral("profile_personal_color_button"));
    colours->setIcon(glyphIcon(Glyph::circle, toQColor(AppPalette::of().brand), 18));
    colours->setFixedSize(36, 36);
    colours->setStyleSheet(QStringLiteral("QToolButton{border-radius:18px;border:1px solid %1;}").arg(rgba(AppPalette::of().border)));
    colours->setToolTip(pick("个人 RGB 配色", "Personal RGB color"));
    // Over the view, which outlives a rebuilt page.
    connect(colours, &QToolButton::clicked, this, [this] {
      spawnDetached(openPersonalThemeEditor(this, *options_.settingsParts().settings), "personal colours");
    });
    layout->addWidget(colours);
  }
  return row;
}

// Picks the page the options supply for the tab, or builds a plain one with a title and the "not
// available" text. Home and subscription need no supplied page. The result belongs to the given
// parent.
QWidget* RootShellView::buildTabPage(int tab, QWidget* parent) {
  if (tab == 0) return buildHome(parent);
  if (tab == 5 && options_.settingsParts) return buildSettings(parent);
  if (tab == 2 && options_.invitePage) return options_.invitePage(parent);
  if (tab == 3 && options_.announcementPage) return options_.announcementPage(parent);
  if (tab == 1) return buildSubscriptionTab(parent);
  if (tab == 4 && options_.profilePage) {
    // Values that are not known stay unset: the plan name without a subscription, the balance and
    // the email without a user. An empty email is also left unset, so the page does not get it as
    // if it were an address.
    ProfilePageParams params;
    if (const std::optional<ShellSubscription>& subscription = shell_.subscription()) params.planName = subscription->planName;
    if (const std::optional<UserInfo>& user = shell_.userInfo()) {
      params.balance = shell_.balance();
      if (!user->email.empty()) params.email = user->email;
    }
    return options_.profilePage(std::move(params), [this](const ProfileSections& sections, QWidget* page) { addProfileEntries(sections, page); },
                                parent);
  }
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("tab_page_%1").arg(QLatin1String(kTabKeys[tab])));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* title = new QLabel(tabLabel(tab), page);
  setTextStyle(title, "titleLarge");
  column->addWidget(title);
  // The fallback page has one column, so the same one serves as account, support and sign-out
  // section.
  if (tab == 4) addProfileEntries({column, column, column}, page);
  column->addWidget(unavailable(page));
  column->addStretch(1);
  return page;
}

// Builds the tab from a snapshot of plans and subscription. It does not follow later changes by
// itself; contentKey() includes these figures so that a change builds the tab again.
QWidget* RootShellView::buildSubscriptionTab(QWidget* parent) {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  SubscriptionTabInputs inputs;
  RootShell& shell = shell_;
  inputs.onSelectPlan = [&shell](const Plan& plan) { shell.choosePlan(plan); };
  // The narrow layout reaches the order history from the profile tab.
  if (wide_) inputs.onViewOrders = [&shell] { shell.openSubPage(SubPage::orderHistory, "OrderHistory"); };
  inputs.onRetry = [&shell] { spawnDetached(shell.reloadUserData(), "user data reload"); };
  inputs.plans = shell_.plans();
  inputs.plansLoaded = shell_.plansReady();
  inputs.plansFailed = shell_.plansFailed();
  inputs.subscriptionLoaded = shell_.subscriptionLoaded();
  if (const std::optional<ShellSubscription>& subscription = shell_.subscription()) {
    const SubscriptionData data{subscription->planId, subscription->expiresAt, subscription->upload,
                                subscription->download, subscription->total, subscription->planName};
    // The shell's clock in whole seconds, the unit the expiry is compared in. It is read once, so
    // the summary reflects the moment the tab was built.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(shell_.clock().now().time_since_epoch()).count();
    inputs.summary = computeSubscriptionSummary(data, shell_.plans(), &texts, now);
  }
  auto* tab = new SubscriptionTab(std::move(inputs), texts, parent);
  tab->setObjectName(QStringLiteral("tab_page_subscription"));
  return tab;
}

// Gathers what the checkout page needs to know about the account, and the calls it may make back
// into the shell. Without a subscription no plan is current and the subscription counts as
// inactive.
CheckoutPageLinks RootShellView::checkoutLinks() const {
  CheckoutPageLinks links;
  const std::optional<ShellSubscription>& subscription = shell_.subscription();
  // Plan 0 is no plan: nothing counts as the current one.
  if (subscription && subscription->planId > 0) links.currentPlanId = subscription->planId;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(shell_.clock().now().time_since_epoch()).count();
  // An expiry of 0 means no end and counts as active. Otherwise the end must lie ahead: with an
  // expiry of 1000 the subscription is active at 999 and no longer at 1000.
  links.subscriptionActive = subscription && (subscription->expiresAt == 0 || subscription->expiresAt > now);
  links.airportScope = shell_.airportInForce();
  // The uuid is preferred and the email stands in when it is empty. With no user loaded the scope
  // is left unset.
  if (const std::optional<UserInfo>& user = shell_.userInfo())
    links.accountScope = !user->uuid.empty() ? user->uuid : user->email;
  RootShell& shell = shell_;
  links.onCompleted = [&shell] { shell.onCheckoutSuccess(); };
  links.onOpenOrders = [&shell] { shell.openSubPage(SubPage::orderHistory, "OrderHistory"); };
  links.urls = shell_.urlLauncher();
  links.lastResort = shell_.lastResortOpen();
  return links;
}

// Builds the open sub-page under its header. The branches test the page together with whatever it
// needs, so a page whose callback or service is absent falls through to the "not available" text
// at the end. A new sub-page belongs before that last branch.
QWidget* RootShellView::buildSubPage(bool forceHeader, QWidget* parent) {
  const SubPage page = shell_.subPage();
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("subpage_") + q(enumName(page)));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  // In the wide layout customer service stands without the shared header; any other sub-page has
  // it in both layouts.
  if (page != SubPage::customerService || forceHeader) {
    auto* header = new SubPageHeader(subPageTitle(page), [this] { shell_.closeSubPage(); }, nullptr, 24, view);
    header->setObjectName(QStringLiteral("subpage_header"));
    column->addWidget(header);
  }
  if (page == SubPage::customerService && !shell_.customerServiceEnabled()) {
    // This runs inside sync(), and closing at once would change the state that sync() is still
    // building from. The close waits for the event loop and tests again, because by then the user
    // may have left or the service may be back.
    QTimer::singleShot(0, this, [this] {
      if (shell_.subPage() == SubPage::customerService && !shell_.customerServiceEnabled()) shell_.closeSubPage();
    });
  } else if (page == SubPage::customerService && options_.customerServicePage) {
    // The name of the selected node is passed along if there is one; otherwise the page gets an
    // empty optional.
    const std::optional<ServerNode>& node = shell_.selectedNode();
    column->addWidget(options_.customerServicePage(view, node ? std::optional(node->name()) : std::nullopt), 1);
  } else if (page == SubPage::deviceManagement && options_.deviceManagementPage) {
    column->addWidget(options_.deviceManagementPage(view), 1);
  } else if (page == SubPage::ruleSubscription && options_.ruleSubscriptionsPage && shell_.ruleSubscriptions()) {
    column->addWidget(options_.ruleSubscriptionsPage(*shell_.ruleSubscriptions(), view), 1);
  } else if (page == SubPage::tools) {
    // A copy is taken so that it can be moved into the frame while the options keep theirs for the
    // next time the page is built.
    ToolsPageFrame::Content content = options_.toolsContent;
    if (!content) content = [](bool, const AppLocalizations&, QWidget* parent) { return unavailable(parent); };
    column->addWidget(new ToolsPageFrame(std::move(content), view), 1);
  } else if (page == SubPage::connectionHistory && options_.history) {
    column->addWidget(new ConnectionHistoryPage(*options_.history, view, shell_.clock()), 1);
  } else if (page == SubPage::bundleRuntimeDetails) {
    column->addWidget(new BundleStatusScreen(false, isChineseUi(view), true, [this] { shell_.closeSubPage(); },
                                             BundleRuntime::instance(), {}, view),
                      1);
  } else if (page == SubPage::checkout && shell_.chosenPlan() && options_.checkoutPage) {
    column->addWidget(options_.checkoutPage(*shell_.chosenPlan(), checkoutLinks(), view), 1);
  } else if (page == SubPage::orderHistory && options_.orderHistoryPage) {
    OrderHistoryLinks links;
    RootShell& shell = shell_;
    links.onPaid = [&shell] { spawnDetached(shell.reloadUserData(), "root shell user data reload"); };
    links.urls = shell_.urlLauncher();
    column->addWidget(options_.orderHistoryPage(std::move(links), view), 1);
  } else if (page == SubPage::checkout && !shell_.chosenPlan()) {
    // Nothing to check out; the back action leaves.
  } else {
    // Only a checkout with a chosen plan but no supplied page gets here, since the branch above
    // has taken the case without a plan. That makes it valid to read the plan's name.
    if (page == SubPage::checkout) {
      // The panel's plan name is outside text: shown as written, never as markup.
      auto* plan = new PlainTextLabel(q(shell_.chosenPlan()->name), 2, view);
      plan->setObjectName(QStringLiteral("checkout_plan"));
      plan->setTextAlignment(Qt::AlignCenter);
      column->addWidget(plan);
    }
    column->addWidget(unavailable(view), 1);
  }
  // The spacer has no stretch factor, so a page added with 1 still gets the height. Where only the
  // header was added, as in a checkout without a plan, the spacer fills the rest and the header
  // stays at the top.
  column->addStretch(0);
  return view;
}

}  // namespace kq
