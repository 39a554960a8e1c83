/*
 * Shows the account's devices as a Qt page and lets the user reload the list or remove a device.
 * Loads and removals run as detached coroutines over the callbacks in parts_. A load puts its
 * outcome into state_, and rebuild() then discards the body and builds it anew from that state as
 * a loading, error or list view. A successful removal starts a fresh load instead of editing the
 * list. The page may be destroyed while a coroutine waits, so each one keeps a copy of the shared
 * alive_ flag and checks it before touching members again.
 */
#include "client/device/ui/device_management_page.h"

#include <QtCore/QLocale>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/device/device_manager.h"
#include "client/device/ui/lazy_card_column.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/sub_page_header.h"
#include "client/support/error_diagnostic_text.h"

namespace kq {
namespace {

// The length is passed on because a string_view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The switch has no default, so a compiler can warn when a new enumerator is left out. The generic
// case and any value outside the enum fall through to "devices".
const char* iconName(DevicePlatformIcon icon) {
  switch (icon) {
    case DevicePlatformIcon::desktop: return "desktop";
    case DevicePlatformIcon::laptop: return "laptop";
    case DevicePlatformIcon::computer: return "computer";
    case DevicePlatformIcon::androidPhone: return "android";
    case DevicePlatformIcon::iphone: return "iphone";
    case DevicePlatformIcon::generic: break;
  }
  return "devices";
}

// The object name and the "role" property let style sheets and lookups find the label, and the
// parent owns it. Plain text is forced because QLabel otherwise guesses the format and could
// render markup found in a text.
QLabel* label(const QString& text, const char* name, const char* role, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setProperty("role", QString::fromLatin1(role));
  l->setTextFormat(Qt::PlainText);
  return l;
}

// Matches on the language prefix, so "zh_CN" and "zh_TW" both get the Chinese label and every
// other locale gets the English one.
std::string codeLabel(const QLocale& locale) {
  return locale.name().startsWith(QStringLiteral("zh")) ? "诊断码" : "Diagnostic code";
}

}  // namespace

// The callbacks hold the manager by reference, so it must outlive the parts and any call still
// running. The back callback is not set here; the page tests it before calling.
DeviceManagementPageParts DeviceManagementPageParts::production(DeviceManager& devices) {
  DeviceManagementPageParts p;
  p.listDevices = [&devices] { return devices.listDevices(); };
  p.removeDevice = [&devices](std::string id) { return devices.removeDevice(std::move(id)); };
  // This coroutine lambda captures nothing: captures would live in the lambda object and not in
  // the coroutine frame, while parameters taken by value, such as the name, are kept in the frame
  // across the wait.
  p.confirmRemove = [](QWidget* context, std::string name) -> QCoro::Task<bool> {
    const AppLocalizations& t = AppLocalizations::of(context->locale());
    auto shown = showConfirmDialog(context, q(t.removeDevice()), q(t.format(TextKey::areYouSureYouWantTo, {name})),
                                   Glyph::warningMark, q(t.removeDevice()), q(t.cancelButton2()), true);
    // A dialog that ends without an answer counts as a refusal.
    co_return (co_await std::move(shown)).value_or(false);
  };
  return p;
}

DeviceManagementPage::DeviceManagementPage(DeviceManagementPageParts parts, bool embedded, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), embedded_(embedded) {
  setObjectName(QStringLiteral("device_management_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // An embedded page gets no title bar and so no refresh button, which is why rebuild() tests
  // refresh_ before using it.
  if (!embedded_) {
    const AppLocalizations& t = AppLocalizations::of(locale());
    auto* refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("devices_refresh"));
    refresh->setToolTip(q(t.refresh()));
    refresh->setAccessibleName(q(t.refresh()));  // an icon alone names nothing to assistive tools
    refresh->setIcon(QIcon(glyphPixmap(Glyph::refresh, palette().color(QPalette::ButtonText), 20, devicePixelRatioF())));
    connect(refresh, &QToolButton::clicked, this, [this] { loadDevices(); });
    refresh_ = refresh;
    auto* header = new SubPageHeader(q(t.deviceManagement()), [this] { if (parts_.back) parts_.back(); }, refresh, 16, this);
    header->setObjectName(QStringLiteral("devices_title_bar"));
    column->addWidget(header);
  }
  body_ = new QWidget(this);
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_, 1);
  rebuild();
  // QCoro tasks start running at the call, so the loading view is already in place and listDevices
  // has been called before the constructor returns. That callback must therefore be set in the
  // parts passed in.
  loadDevices();
}

// The flag is shared, so it stays readable for coroutines that resume after the page is gone.
DeviceManagementPage::~DeviceManagementPage() { *alive_ = false; }

void DeviceManagementPage::loadDevices() { spawnDetached(runLoad(), "device list load"); }

// Runs one load from the loading view to the error or list view. Devices from an earlier load stay
// in state_ meanwhile and after a failure, but rebuild() does not show them then.
QCoro::Task<void> DeviceManagementPage::runLoad() {
  const std::shared_ptr<bool> alive = alive_;
  // Numbers the load so that only the latest may report. If load 1 is still waiting when load 2
  // starts, loads_ is 2, and load 1 drops its answer whether it arrives first or last.
  const std::uint64_t load = ++loads_;
  state_.loading = true;
  state_.errorText.reset();
  rebuild();
  const AppLocalizations& t = AppLocalizations::of(locale());
  const std::string label = codeLabel(locale());
  std::optional<DeviceListResult> list;
  std::exception_ptr error;
  try {
    list = co_await parts_.listDevices();
  } catch (...) {
    // The exception is kept and handled below, so that one liveness check covers both a returned
    // list and a failure.
    error = std::current_exception();
  }
  // The flag is tested first because loads_ is itself a member and may not be read once the page
  // is gone.
  if (!*alive || load != loads_) co_return;  // closed, or a newer load replaced this one
  if (error) {
    state_.errorText = formatErrorWithDiagnostic(error, "device-list", std::string(t.networkError()), label);
  } else if (!list->success) {
    // A refusal without an exception is wrapped in a StateError so that it passes through the same
    // formatter as a thrown one. The panel's message is preferred, with a localized text when
    // there is none.
    const std::string message = list->message.value_or(std::string(t.failedToGetDeviceList()));
    state_.errorText =
        formatErrorWithDiagnostic(std::make_exception_ptr(StateError(message)), "device-list", message, label);
  } else {
    state_.devices = std::move(list->devices);
    state_.maxDevices = list->maxDevices;
    state_.unlimited = isUnlimitedLimit(*list);
  }
  // Only the latest load gets here; a replaced one leaves the flag set for its successor. It must
  // be cleared before rebuild(), which would otherwise draw the loading view again and keep
  // refresh disabled.
  state_.loading = false;
  rebuild();
}

void DeviceManagementPage::removeDevice(const DeviceRecord& device) { spawnDetached(runRemoval(device), "device removal"); }

// Takes the record by value so that the coroutine frame owns it: the card and list it came from
// may be replaced while the dialog or the panel is awaited.
QCoro::Task<void> DeviceManagementPage::runRemoval(DeviceRecord device) {
  const std::shared_ptr<bool> alive = alive_;
  // Without a confirmRemove callback the removal goes ahead unasked. A refusal returns before any
  // member is touched.
  if (parts_.confirmRemove && !co_await parts_.confirmRemove(this, device.deviceName)) co_return;
  if (!*alive) co_return;
  const AppLocalizations& t = AppLocalizations::of(locale());
  // Blocking progress over the page while the panel answers; tapping cannot close it.
  auto* progress = new QFrame(this);
  progress->setObjectName(QStringLiteral("devices_removing"));
  auto* progressColumn = new QVBoxLayout(progress);
  progressColumn->addWidget(label(q(t.removingDevice()), "devices_removing_text", "body", progress), 0, Qt::AlignCenter);
  // The frame is in no layout, so it is sized to the page by hand and raised above the body.
  progress->setGeometry(rect());
  progress->show();
  progress->raise();
  const DeviceRemoveResult result = co_await parts_.removeDevice(device.deviceId);
  if (!*alive) co_return;
  // The frame is a child of the page and is destroyed with it, so this delete has to come after
  // the liveness check.
  delete progress;
  if (result.success) {
    showAppToast(this, t.format(TextKey::deviceRemoved, {device.deviceName}), NoticeType::success, *parts_.clock);
    // The new load brings the limit and online states up to date along with the list.
    loadDevices();
  } else {
    showAppToast(this, result.message.value_or(std::string(t.failedToRemoveDevice())), NoticeType::error, *parts_.clock);
  }
}

// Sizes and margins are chosen while the views are built, so crossing the threshold needs a
// rebuild; other resizes are left to the layouts. A width equal to kCompactBelow counts as wide.
void DeviceManagementPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = width() < kCompactBelow;
  if (compact != compact_) {
    compact_ = compact;
    rebuild();
  }
}

// Replaces the whole body by the current state. Loading wins over an error, and an error over the
// list, so a load must clear both before the devices appear.
void DeviceManagementPage::rebuild() {
  while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
    // Deletion waits for the event loop because the call may come from a button inside this very
    // body: a click on retry runs loadDevices() and gets here before its signal has returned.
    // takeAt() hands over the layout item, which is deleted at once.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  if (refresh_) refresh_->setEnabled(!state_.loading);
  if (state_.loading) {
    auto* loading = label(QStringLiteral("…"), "devices_loading", "muted", body_);
    loading->setAlignment(Qt::AlignCenter);
    bodyLayout_->addWidget(loading, 1);
  } else if (state_.errorText) {
    bodyLayout_->addWidget(buildError(body_), 1);
  } else {
    bodyLayout_->addWidget(buildList(body_), 1);
  }
}

// Needs state_.errorText to be set, as rebuild() makes sure. The stretches above and below keep
// the icon, text and retry button in the middle.
QWidget* DeviceManagementPage::buildError(QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("devices_error"));
  auto* column = new QVBoxLayout(view);
  column->addStretch(1);
  auto* icon = new QLabel(view);
  icon->setPixmap(glyphPixmap(Glyph::errorMark, palette().color(QPalette::WindowText), compact_ ? 48 : 64, devicePixelRatioF()));
  column->addWidget(icon, 0, Qt::AlignCenter);
  auto* text = new PlainTextLabel(view, 6);
  text->setObjectName(QStringLiteral("devices_error_text"));
  text->setFullText(q(*state_.errorText));
  column->addWidget(text, 0, Qt::AlignCenter);
  auto* retry = new QPushButton(q(t.retryButton()), view);
  retry->setObjectName(QStringLiteral("devices_retry"));
  connect(retry, &QPushButton::clicked, this, [this] { loadDevices(); });
  column->addWidget(retry, 0, Qt::AlignCenter);
  column->addStretch(1);
  return view;
}

// Puts the summary, heading, cards and tips into one scrolling column. With no devices a
// placeholder card is added, and the card column after it is simply given a count of zero.
QWidget* DeviceManagementPage::buildList(QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("devices_list"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  const int padding = compact_ ? 12 : 24;
  column->setContentsMargins(padding, padding, padding, padding);
  column->setSpacing(compact_ ? 8 : 12);
  column->addWidget(buildSummary(content));
  column->addWidget(label(q(t.registeredDevices()), "devices_heading", "heading", content));
  if (state_.devices.empty()) {
    auto* empty = new QFrame(content);
    empty->setObjectName(QStringLiteral("devices_empty"));
    empty->setProperty("card", true);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addWidget(label(q(t.noDeviceRecords()), "devices_empty_text", "muted", empty), 0, Qt::AlignCenter);
    column->addWidget(empty);
  }
  // Drawn once per list at the size for the current width and shared by the cards. It must be set
  // before the card column is created, since buildDeviceCard() reads it.
  trashIcon_ = QIcon(glyphPixmap(Glyph::trash, palette().color(QPalette::ButtonText), compact_ ? 18 : 20, devicePixelRatioF()));
  // The list's own copy: a later load replaces the page's while this column waits for deletion.
  auto devices = std::make_shared<const std::vector<DeviceRecord>>(state_.devices);
  // Holding the shared pointer by value keeps the records alive for as long as the callback
  // exists, even after this function has returned.
  auto build = [this, devices](int index, QWidget* cardParent) {
    return buildDeviceCard((*devices)[static_cast<std::size_t>(index)], cardParent);
  };
  column->addWidget(new LazyCardColumn(static_cast<int>(devices->size()), column->spacing(), kCardsBuiltAtOnce,
                                       std::move(build), scroll, content));
  column->addWidget(buildTips(content));
  column->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

// With 3 devices online and a limit of 5 the count reads "3 / 5" and the bar is three fifths full.
// On an unlimited account it reads "3 online" and there is no bar.
QWidget* DeviceManagementPage::buildSummary(QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("devices_summary"));
  card->setProperty("card", true);
  auto* column = new QVBoxLayout(card);
  column->addWidget(label(q(t.deviceManagement()), "devices_summary_title", "title", card));
  const QString limit = state_.unlimited ? q(t.unlimitedDevices()) : q(t.format(TextKey::maxDevicesAllowed, {state_.maxDevices}));
  column->addWidget(label(limit, "devices_limit", "muted", card));
  const int online = onlineCount(state_.devices);
  auto* row = new QHBoxLayout;
  row->addWidget(label(q(t.onlineDevices()), "devices_online_label", "body", card));
  row->addStretch(1);
  const std::string count = state_.unlimited ? std::to_string(online) + " online"
                                             : std::to_string(online) + " / " + std::to_string(state_.maxDevices);
  row->addWidget(label(q(count), "devices_online_count", "body", card));
  column->addLayout(row);
  // A limit of zero gets no bar, because a QProgressBar with the range 0 to 0 turns into a busy
  // indicator.
  if (!state_.unlimited && state_.maxDevices > 0) {
    auto* bar = new QProgressBar(card);
    bar->setObjectName(QStringLiteral("devices_online_bar"));
    bar->setTextVisible(false);
    bar->setRange(0, state_.maxDevices);
    // QProgressBar ignores values outside its range, so 7 online under a limit of 5 is shown as a
    // full bar, while the text still says "7 / 5".
    bar->setValue(std::clamp(online, 0, state_.maxDevices));
    column->addWidget(bar);
  }
  return card;
}

// Builds one card from the record and the page's compact_ and trashIcon_. The record is only
// borrowed for the call, so whatever must last longer is copied.
QWidget* DeviceManagementPage::buildDeviceCard(const DeviceRecord& device, QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("device_card"));
  card->setProperty("card", true);
  card->setProperty("deviceId", q(device.deviceId));
  card->setProperty("current", device.isCurrent);  // the style sheet draws the primary border
  auto* row = new QHBoxLayout(card);
  auto* icon = label(QString(), "device_icon", device.isOnline ? "primary" : "muted", card);
  // The label has no text of its own: the platform name is left on it as a property, and its role
  // follows the online state.
  icon->setProperty("platform", QString::fromLatin1(iconName(platformIconFor(device.deviceType))));
  icon->setFixedSize(compact_ ? 32 : 40, compact_ ? 32 : 40);
  row->addWidget(icon);
  auto* column = new QVBoxLayout;
  auto* nameRow = new QHBoxLayout;
  auto* name = new PlainTextLabel(card, 2);
  name->setObjectName(QStringLiteral("device_name"));
  name->setFullText(q(device.deviceName));
  nameRow->addWidget(name, 1);
  if (device.isCurrent) nameRow->addWidget(label(q(t.currentDevice()), "device_current_badge", "badge", card));
  column->addLayout(nameRow);
  // For the type "linux" and version "2.1" the text after the online state is " · linux · v2.1";
  // without a version the last part is left out.
  std::string status = std::string(device.isOnline ? t.online() : t.offline()) + " · " + device.deviceType;
  if (device.clientVersion) status += " · v" + *device.clientVersion;
  auto* statusLabel = new PlainTextLabel(card, 1);
  statusLabel->setObjectName(QStringLiteral("device_status"));
  statusLabel->setFullText(q(status));
  column->addWidget(statusLabel);
  // The relative time is worked out once, when the card is built, and does not advance until a
  // rebuild makes a new card.
  column->addWidget(label(q(t.format(TextKey::lastActivity, {relativeLastActive(device.lastActive, parts_.clock->now())})),
                          "device_last_active", "muted", card));
  row->addLayout(column, 1);
  // The device in use gets a badge but no remove button, so this page offers no way to remove it.
  if (!device.isCurrent) {
    auto* remove = new QToolButton(card);
    remove->setObjectName(QStringLiteral("device_remove"));
    remove->setToolTip(q(t.removeDevice()));
    remove->setAccessibleName(q(t.removeDevice()));  // an icon alone names nothing to assistive tools
    remove->setAccessibleDescription(q(device.deviceName));
    remove->setIcon(trashIcon_);
    // The lambda copies the whole record, so a click depends neither on the reference passed in
    // nor on the list behind it.
    connect(remove, &QToolButton::clicked, this, [this, device] { removeDevice(device); });
    row->addWidget(remove, 0, Qt::AlignTop);
  }
  return card;
}

// Uses none of the loaded state, so the same tips close an empty list and a full one.
QWidget* DeviceManagementPage::buildTips(QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("devices_tips"));
  card->setProperty("card", true);
  auto* column = new QVBoxLayout(card);
  column->addWidget(label(q(t.deviceManagementTips()), "devices_tips_title", "heading", card));
  for (std::string_view tip : {t.devicesAreAutomaticallyRegisteredOnLogin(), t.removedDevicesWillBeForcedOffline(),
                               t.removeOldDevicesWhenLimitIs(), t.sameAccountCanBeUsedOn()})
    column->addWidget(label(QStringLiteral("• ") + q(tip), "devices_tip", "muted", card));
  return card;
}

}  // namespace kq
