/*
 * Builds the Profile tab's widgets once, then shows the account by rewriting their texts from a
 * single set of figures. The constructor lays out the sections, copies in what the shell knows and
 * starts a load, which adds cached data first and then up to three network answers. State changes
 * from the load and the airport configuration end in redraw(), which picks between loading, error
 * and figures. Resizing moves the same widgets between a one-column and a two-column arrangement.
 * A shared life flag and the cache's generation guard the load, since the page or the login may be
 * gone when an answer arrives.
 */
#include "client/support/ui/profile_page.h"

#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/error_panel.h"
#include "client/shop/load_failure_text.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

namespace {
constexpr const char* kStage = "profile-load";
// Used both for the gap between the columns and in placeFigures' width sum, so the two cannot
// drift apart.
constexpr int kColumnSpacing = 16;
using Json = nlohmann::ordered_json;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* plainLabel(const char* key, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  // Under Qt's default automatic format, a plan name holding HTML tags would be rendered as rich
  // text.
  label->setTextFormat(Qt::PlainText);  // the e-mail and plan name are the panel's texts
  return label;
}

// Takes every item out of a column, its widgets kept, for the other width's order.
void emptyColumn(QVBoxLayout* column) {
  while (QLayoutItem* item = column->takeAt(0)) delete item;
}

// The key is both object name and style selector, which keeps the border and background off the
// labels inside. Callers cast the frame's layout to QVBoxLayout, so it has to stay one.
QFrame* cardFrame(const char* key, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(key));
  frame->setStyleSheet(QStringLiteral("#%1{background:%2;border:1px solid %3;border-radius:16px;}")
                           .arg(QLatin1String(key), cssColor(palette.card), cssColor(palette.border)));
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(16, 16, 16, 16);
  inner->setSpacing(10);
  return frame;
}
}  // namespace

// The order matters: QCoro tasks start at once, so load() runs up to its first suspension inside
// this constructor and already redraws. The widgets and the shell's figures must be in place
// before it is spawned.
ProfilePage::ProfilePage(ProfilePageParams params, ProfilePageParts parts, QWidget* parent)
    : QWidget(parent), params_(std::move(params)), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("profile_page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // 1. The scroll position, once, at the shell's offset.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("profile_scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll_);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  // Creates loadingBar_ and both cards, which the next line and placeSections() use.
  buildSummary(body);
  column->addWidget(loadingBar_);
  const bool chinese = parts_.chinese && parts_.chinese();
  ProfileSections sections;
  accountSection_ = section("profile_account_actions", std::string(texts().accountManagement()), sections.account, body);
  supportSection_ = section("profile_support_actions", std::string(texts().helpSupport()), sections.support, body);
  logoutSection_ = section("profile_logout", "", sections.logout, body);
  if (parts_.openCustomerService) {
    customerServiceRow_ = new QPushButton(QString::fromUtf8(chinese ? "客服" : "Customer Service"), body);
    customerServiceRow_->setObjectName(QStringLiteral("profile_customer_service"));
    setThemeRole(customerServiceRow_, kRoleOutlined);
    customerServiceRow_->setMinimumHeight(48);
    connect(customerServiceRow_, &QPushButton::clicked, this, [this] { parts_.openCustomerService(this); });
    customerServiceRow_->hide();
    sections.support->addWidget(customerServiceRow_);  // first of the support rows
  }
  // The shell's rows are added before the search below, which finds the device row by its object
  // name; without such a row deviceCount_ stays null and redraw() skips it.
  if (parts_.entries) parts_.entries(sections, body);
  // The device row, the shell's, carries the online count and the limit at its end.
  if (auto* devices = body->findChild<QPushButton*>(QStringLiteral("profile_devices")); devices && !devices->layout()) {
    auto* row = new QHBoxLayout(devices);
    row->setContentsMargins(16, 0, 16, 0);
    row->addStretch(1);
    deviceCount_ = plainLabel("profile_device_count", devices);
    // The label lies on top of the button, so clicks on it have to pass through to the row.
    deviceCount_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(deviceCount_);
  }
  auto* columns = new QHBoxLayout();
  columns->setSpacing(kColumnSpacing);
  left_ = new QWidget(body);
  left_->setObjectName(QStringLiteral("profile_left_column"));
  right_ = new QWidget(body);
  right_->setObjectName(QStringLiteral("profile_right_column"));
  for (QWidget* side : {left_, right_}) {
    auto* sideColumn = new QVBoxLayout(side);
    sideColumn->setContentsMargins(0, 0, 0, 0);
    sideColumn->setSpacing(12);
  }
  columns->addWidget(left_, 0, Qt::AlignTop);
  columns->addWidget(right_, 1, Qt::AlignTop);
  column->addLayout(columns);
  // wide_ is still false, so the page starts compact and the first wide resize rearranges it. The
  // scroll area has no widget yet, and placeFigures() then counts the body margins as zero.
  placeSections();
  column->addStretch();
  scroll_->setWidget(body);
  outer->addWidget(scroll_);
  const int offset = params_.initialScrollOffset;
  // Before the first layout the scroll bar has no range and would clamp the offset to 0, so it is
  // set from the event loop. With scroll_ as context, the timer is dropped if the scroll area goes
  // first.
  QTimer::singleShot(0, scroll_, [scroll = scroll_, offset] { scroll->verticalScrollBar()->setValue(offset); });
  // 2. The versions line's load, not awaited.
  if (parts_.ensureRuntimeLoaded) parts_.ensureRuntimeLoaded();
  // 3. The shell's figures.
  summary_ = params_.summary;
  figures_.email = params_.email;
  figures_.planName = params_.planName;
  figures_.balance = params_.balance.value_or(0);
  figures_.expiryText = params_.expiryText;
  // An empty expiry text does not count as the shell's, so it does not hold back the summary's
  // date.
  figures_.expiryFromShell = params_.expiryText && !params_.expiryText->empty();
  // 4. The load, not awaited.
  spawnDetached(load(), "profile page load");
  // 5. The airport configuration's customer-service entry.
  if (parts_.watchAirportConfig) {
    // A repeated value causes no redraw. The first callback may come during this call, which works
    // because the widgets exist by now.
    configSubscription_ = parts_.watchAirportConfig([this](bool customerService) {
      if (customerService == customerService_) return;
      customerService_ = customerService;
      redraw();
    });
  }
}

// A suspended load() holds its own reference to the flag, so it can still read it after the page
// is gone and stop there.
ProfilePage::~ProfilePage() {
  *life_ = false;
  configSubscription_.reset();
}

void ProfilePage::buildSummary(QWidget* body) {
  loadingBar_ = new QProgressBar(body);
  loadingBar_->setObjectName(QStringLiteral("profile_loading"));
  // An empty range makes Qt show a busy indicator instead of progress.
  loadingBar_->setRange(0, 0);
  loadingBar_->setTextVisible(false);
  loadingBar_->setFixedHeight(4);
  loadingBar_->hide();

  const AppPalette palette = AppPalette::of();
  QFrame* card = cardFrame("profile_user_summary", body);
  summaryCard_ = card;
  auto* inner = static_cast<QVBoxLayout*>(card->layout());
  headerCard_ = cardFrame("profile_user_header", body);
  // The header gets no layout position here; placeSections() puts it into the summary card or into
  // its own card.
  header_ = new QWidget(card);
  header_->setObjectName(QStringLiteral("profile_header"));
  auto* headerColumn = new QVBoxLayout(header_);
  headerColumn->setContentsMargins(0, 0, 0, 0);
  headerColumn->setSpacing(10);
  auto* header = new QHBoxLayout();
  QWidget* const top = header_;
  email_ = plainLabel("profile_email", top);
  setTextStyle(email_, "titleMedium");
  planChip_ = plainLabel("profile_plan_chip", top);
  planChip_->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:10px;padding:3px 10px;")
                               .arg(cssColor(palette.brand), cssColor(palette.brand, 0.1)));
  // Left without a style because its colour depends on the plan's status, which redraw() applies.
  statusChip_ = plainLabel("profile_status_chip", top);
  header->addWidget(email_, 1);
  header->addWidget(planChip_);
  header->addWidget(statusChip_);
  headerColumn->addLayout(header);
  balance_ = plainLabel("profile_balance", top);
  headerColumn->addWidget(balance_);

  figureGrid_ = new QGridLayout();
  figureGrid_->setHorizontalSpacing(12);
  figureGrid_->setVerticalSpacing(10);
  // The order must match the cells array in redraw(), which fills these labels by index; the last
  // one shows the limit.
  const char* keys[4] = {"profile_used_traffic", "profile_total_traffic", "profile_expiry", "profile_bandwidth"};
  for (int i = 0; i < 4; ++i) {
    auto* cell = new QWidget(card);
    auto* cellColumn = new QVBoxLayout(cell);
    cellColumn->setContentsMargins(0, 0, 0, 0);
    cellColumn->setSpacing(2);
    figureLabels_[i] = plainLabel("", cell);
    figureLabels_[i]->setWordWrap(true);  // a narrow column wraps a long label
    setTextStyle(figureLabels_[i], "bodySmall");
    figureValues_[i] = plainLabel(keys[i], cell);
    setTextStyle(figureValues_[i], "titleSmall");
    cellColumn->addWidget(figureLabels_[i]);
    cellColumn->addWidget(figureValues_[i]);
    figureCells_[i] = cell;
  }
  inner->addLayout(figureGrid_);

  auto* usageRow = new QHBoxLayout();
  usageLabel_ = plainLabel("profile_usage_label", card);
  usagePercent_ = plainLabel("profile_usage_percent", card);
  usageRow->addWidget(usageLabel_, 1);
  usageRow->addWidget(usagePercent_);
  inner->addLayout(usageRow);
  usageBar_ = new QProgressBar(card);
  usageBar_->setObjectName(QStringLiteral("profile_usage_bar"));
  // The bar counts in thousandths, so a usage ratio of 0.25 is set as 250.
  usageBar_->setRange(0, 1000);
  usageBar_->setTextVisible(false);
  usageBar_->setFixedHeight(6);
  // One colour whatever the usage: the warnings belong to the home screen.
  usageBar_->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;border-radius:3px;}"
                                          "QProgressBar::chunk{background:%2;border-radius:3px;}")
                               .arg(cssColor(palette.border), cssColor(palette.brand)));
  inner->addWidget(usageBar_);
}

// A titled group of rows; an empty title gives none.
QWidget* ProfilePage::section(const char* key, const std::string& title, QVBoxLayout*& rows, QWidget* body) {
  auto* box = new QWidget(body);
  box->setObjectName(QString::fromLatin1(key));
  rows = new QVBoxLayout(box);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  if (!title.empty()) {
    auto* heading = plainLabel("", box);
    heading->setText(qs(title));
    setTextStyle(heading, "titleSmall");
    rows->addWidget(heading);
  }
  return box;
}

// Compact: one column of the summary card with its header, the account actions, the support
// actions and the logout. Wide: the header card, the account actions and the logout on the left; the
// summary card, its figures in one row, and the support actions beside them.
void ProfilePage::placeSections() {
  auto* leftColumn = static_cast<QVBoxLayout*>(left_->layout());
  auto* rightColumn = static_cast<QVBoxLayout*>(right_->layout());
  // Only the layout items are deleted. The widgets live on and are added again below in the order
  // of the new width.
  emptyColumn(leftColumn);
  emptyColumn(rightColumn);
  auto* summaryColumn = static_cast<QVBoxLayout*>(summaryCard_->layout());
  auto* headerColumn = static_cast<QVBoxLayout*>(headerCard_->layout());
  // The header may sit in either card, and removing a widget from a layout that does not hold it
  // does nothing.
  summaryColumn->removeWidget(header_);
  headerColumn->removeWidget(header_);
  if (wide_) {
    headerColumn->addWidget(header_);
    for (QWidget* widget : {headerCard_, accountSection_, logoutSection_}) leftColumn->addWidget(widget);
    for (QWidget* widget : {summaryCard_, supportSection_}) rightColumn->addWidget(widget);
    left_->setFixedWidth(kWideLeftColumn);
  } else {
    summaryColumn->insertWidget(0, header_);
    for (QWidget* widget : {summaryCard_, accountSection_, supportSection_, logoutSection_}) leftColumn->addWidget(widget);
    // setFixedWidth() set both the minimum and the maximum, so both have to be released or the
    // single column would stay 330 pixels wide.
    left_->setMinimumWidth(0);
    left_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  // Comes before the next line because on wide windows the summary card stands in right_, and a
  // hidden parent would make isVisibleTo() false.
  right_->setVisible(wide_);
  headerCard_->setVisible(wide_ && summaryCard_->isVisibleTo(this));
  placeFigures();
}

// One row of four where the wide layout's right column has room for them, else two by two: beside
// the 330-pixel column of a 600-pixel window four figures would not fit.
void ProfilePage::placeFigures() {
  int needed = 3 * figureGrid_->horizontalSpacing();
  for (QWidget* cell : figureCells_) needed += cell->sizeHint().width();
  // Measured on the page, whose width is current in its own resize, with room kept for a scroll bar.
  const QMargins body = scroll_->widget() ? scroll_->widget()->layout()->contentsMargins() : QMargins();
  const QMargins card = summaryCard_->layout()->contentsMargins();
  // With a page 1000 wide and a 16-pixel scroll bar this gives 1000 - 16 - 48 - 330 - 16 - 32 - 2
  // = 556 pixels for the four cells and their three gaps.
  const int room = width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - body.left() - body.right() -
                   kWideLeftColumn - kColumnSpacing - card.left() - card.right() - 2;
  const bool inRow = wide_ && needed <= room;
  // On the first call both flags are false but the grid is empty, so the count check lets the
  // cells be placed. Later calls leave an unchanged arrangement alone.
  if (inRow == figuresInRow_ && figureGrid_->count() == 4) return;
  figuresInRow_ = inRow;
  for (int i = 0; i < 4; ++i) {
    figureGrid_->removeWidget(figureCells_[i]);
    // Two by two, cell 2 goes to row 1, column 0 and cell 3 to row 1, column 1; in one row the
    // index is the column.
    figureGrid_->addWidget(figureCells_[i], inRow ? 0 : i / 2, inRow ? i : i % 2);
  }
}

void ProfilePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The window's width decides the arrangement, not the page's, while placeFigures() measures the
  // page itself. Both branches end in placeFigures(), so the figures are refitted on each resize.
  const bool wide = window()->width() >= kWideWidth;
  if (wide != wide_) {
    wide_ = wide;
    placeSections();
  } else {
    placeFigures();
  }
}

const AppLocalizations& ProfilePage::texts() const {
  return parts_.texts ? *parts_.texts : AppLocalizations::of(locale());
}

std::int64_t ProfilePage::nowSeconds() const {
  const Clock& clock = parts_.clock ? *parts_.clock : Clock::system();
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

void ProfilePage::redraw() {
  // The panel is replaced, not edited: a retry tapped on it redraws from inside its own click.
  if (errorPanel_) {
    // deleteLater() waits for the event loop, so the old panel is hidden at once to keep it from
    // showing beside its replacement.
    errorPanel_->hide();
    errorPanel_->deleteLater();
    errorPanel_ = nullptr;
  }
  if (errorText_) {
    // The retry runs load() again, which clears errorText_ and redraws, so the panel disappears as
    // soon as the new attempt begins.
    errorPanel_ = ErrorPanel::general(qs(*errorText_), qs(std::string(texts().retryButton())),
                                      [this] { spawnDetached(load(), "profile page retry"); },
                                      QStringLiteral("profile_retry_button"), this);
    errorPanel_->setObjectName(QStringLiteral("profile_error_state"));
    layout()->addWidget(errorPanel_);
  }
  scroll_->setVisible(!errorText_);
  if (customerServiceRow_) customerServiceRow_->setVisible(customerService_);
  loadingBar_->setVisible(loading_);
  summaryCard_->setVisible(!loading_ && !errorText_);
  // Repeats the condition of placeSections(), so that neither a resize nor a redraw shows an empty
  // header card on a compact window.
  headerCard_->setVisible(wide_ && !loading_ && !errorText_);
  const ProfileTexts t = profileTextsOf(figures_, texts());
  email_->setText(qs(t.email));
  planChip_->setText(qs(t.planChip));
  const AppPalette palette = AppPalette::of();
  const Color colour = t.status == ProfileStatus::noPlan   ? palette.warning
                       : t.status == ProfileStatus::active ? palette.success
                                                           : palette.danger;
  statusChip_->setText(qs(t.statusChip));
  statusChip_->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:10px;padding:3px 10px;")
                                 .arg(cssColor(colour), cssColor(colour, 0.1)));
  balance_->setText(qs(t.balanceLine));
  const std::pair<const std::string*, const std::string*> cells[4] = {
      {&t.usedLabel, &t.used}, {&t.totalLabel, &t.total}, {&t.expiryLabel, &t.expiry}, {&t.limitLabel, &t.limit}};
  for (int i = 0; i < 4; ++i) {
    figureLabels_[i]->setText(qs(*cells[i].first));
    figureValues_[i]->setText(qs(*cells[i].second));
  }
  placeFigures();  // the new texts may no longer fit in one row
  usageLabel_->setText(qs(t.usageLabel));
  usagePercent_->setText(qs(t.usagePercent));
  // The cast drops the fraction, so usage below a thousandth of the total leaves the bar empty.
  usageBar_->setValue(static_cast<int>(t.usageRatio * 1000));
  if (deviceCount_) deviceCount_->setText(qs(t.devices));
  update();
}

// Shows cached data first, then asks for the summary, user info and devices one after another.
// After each await the life flag is checked before the page is touched, on the success path and
// again after the catch.
QCoro::Task<void> ProfilePage::load() {
  auto life = life_;
  SessionDataCache& cache = *parts_.cache;
  // Remembered so that answers arriving after a change of login are kept out of both the figures
  // and the cache.
  const std::int64_t generation = cache.generation();
  const std::optional<Json> cached = cache.subscriptionInfo();
  const bool cachedAtStart = cached.has_value();
  // The bar appears only when there is nothing to show yet; an e-mail or a summary from the shell,
  // or a cached summary, is enough to do without it.
  loading_ = !(params_.email || params_.summary || cachedAtStart);
  errorText_.reset();
  redraw();
  // A summary from the shell or from an earlier load goes before the cached one.
  if (cachedAtStart && !summary_) summary_ = cached;
  // Names stay out at this point, so a possibly outdated summary does not fix the plan name before
  // the fetch had its chance.
  if (summary_) figures_.takeSummary(*summary_, nowSeconds(), texts(), false);
  if (const std::optional<SessionDataCache::Devices> devices = cache.devices())
    figures_.takeCachedDevices(devices->list, devices->limit);
  if (summary_) redraw();
  // Each call runs whatever the others did; the first failure is the one reported.
  std::exception_ptr failure;
  // Must be called inside a catch block, where the current exception exists. It touches only
  // locals, so it may run before the life check.
  const auto keep = [&failure] {
    if (!failure) failure = std::current_exception();
  };
  if (cache.isSubscriptionInfoStale() && parts_.fetchSubscriptionSummary) {
    try {
      const Json summary = co_await parts_.fetchSubscriptionSummary();
      if (!*life) co_return;
      // Fenced by the login the load began in: a sign-out meanwhile keeps it out of the next one.
      if (cache.setSubscriptionInfo(summary, generation)) summary_ = summary;
    } catch (...) {
      keep();
    }
    if (!*life) co_return;
  }
  // An e-mail from the shell makes this request unnecessary, and the shell's balance then stands
  // as well.
  if (!params_.email && parts_.fetchUserInfo) {
    try {
      const Json user = co_await parts_.fetchUserInfo();
      if (!*life) co_return;
      if (cache.generation() == generation) figures_.takeUserInfo(user);
    } catch (...) {
      keep();
    }
    if (!*life) co_return;
  }
  if (parts_.fetchDevices) {
    try {
      const DeviceListResult list = co_await parts_.fetchDevices();
      if (!*life) co_return;
      // An answer without success changes nothing and is not reported as a failure either.
      if (list.success && cache.generation() == generation) {
        figures_.takeDeviceList(list);
        // Stored in the records' map form, which the next load reads back through
        // takeCachedDevices() before its own device request answers.
        Json devices = Json::array();
        for (const DeviceRecord& device : list.devices) devices.push_back(device.toMap());
        cache.setDevices(devices, list.maxDevices);
      }
    } catch (...) {
      keep();
    }
    if (!*life) co_return;
  }
  // Applies the newest summary, fetched or kept, now with its names, and with the time read again
  // because the requests may have taken a while.
  if (summary_) figures_.takeSummary(*summary_, nowSeconds(), texts(), true);
  if (failure) {
    // With a cached summary at the start, the figures stay on screen and the failure is not shown.
    // A summary from the shell alone does not count here.
    if (!cachedAtStart) {
      const bool chinese = parts_.chinese && parts_.chinese();
      errorText_ = formatErrorWithDiagnostic(failure, kStage, describeLoadFailure(failure, texts()),
                                             chinese ? "诊断码" : "Diagnostic code", kStage);
    }
  }
  // Cleared before the last redraw, which would otherwise keep the bar visible and the cards
  // hidden.
  loading_ = false;
  redraw();
}

}  // namespace kq
