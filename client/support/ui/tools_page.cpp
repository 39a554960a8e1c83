/*
 * Builds the toolbox page and runs its tools from button clicks. The constructor creates
 * NetworkTools and the optional DebugAccess first, because the header and cards built next depend
 * on them. A click starts a tool's coroutine; runTool() follows it detached, showResult() stores
 * the text in that tool's Card, and refresh() redraws the card from the stored text and the
 * running state. The page can go while a run is pending, so code that continues after a wait
 * checks a weak pointer to alive_ before touching the page. Debug changes take their own path,
 * through onChanged into refreshDebug().
 */
#include "client/support/ui/tools_page.h"

#include <QtGui/QClipboard>
#include <QtGui/QMouseEvent>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_locale.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/support/ui/debug_access_views.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/section_card.h"

namespace kq {
namespace {

// Passes the length along, since a string_view need not end in a NUL.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The enum value is used directly as a slot of cards_, which has seven; a tool with a higher value
// needs a larger array.
std::size_t indexOf(NetworkTool tool) { return static_cast<std::size_t>(tool); }

// These names become part of object names such as tools_run_ping, so changing one breaks lookups
// by that name. The switch has no default, which lets compilers warn about an enumerator without a
// case.
const char* nameOf(NetworkTool tool) {
  switch (tool) {
    case NetworkTool::diagnosis: return "diagnosis";
    case NetworkTool::wifiCheck: return "wifi_check";
    case NetworkTool::speedTest: return "speed_test";
    case NetworkTool::dnsLookup: return "dns_lookup";
    case NetworkTool::dnsFlush: return "dns_flush";
    case NetworkTool::ping: return "ping";
    case NetworkTool::tcpPing: return "tcping";
  }
  return "";
}

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Plain text is forced because tool output is shown in these labels: under Qt's automatic
// detection, output that looks like markup would be rendered as rich text.
QLabel* label(const QString& text, int pixels, QFont::Weight weight, QWidget* parent) {
  auto* shown = new QLabel(text, parent);
  shown->setTextFormat(Qt::PlainText);
  shown->setWordWrap(true);
  QFont font = shown->font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  shown->setFont(font);
  return shown;
}

}  // namespace

// Builds the text from the button's own label. refresh() later compares a card's result with it to
// tell whether the tool has given anything yet.
std::string ToolsPage::placeholderOf(std::string_view buttonLabel, const AppLocalizations& texts) {
  return texts.format(TextKey::tapToShowResults, {buttonLabel});
}

// texts is kept as a reference and must outlive the page. The initialiser list moves parts into
// parts_, so the body reads parts_ only.
ToolsPage::ToolsPage(ToolsPageParts parts, bool compact, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), compact_(compact), texts_(texts), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("tools_page"));
  setLayoutDirection(texts.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  Clock& clock = parts_.clock ? *parts_.clock : Clock::system();
  tools_ = std::make_unique<NetworkTools>(parts_.platform, parts_.settings, texts_, clock);
  const NetworkToolsSettings& settings = parts_.settings;
  // Has to come before buildHeader(), which adds the badge and the tap filters only when debug_ is
  // set.
  if (parts_.debugAccess) {
    debug_ = std::make_unique<DebugAccess>(*parts_.debugAccess, isChineseUi(texts_.localeName()),
                                           [this] { return isVisible(); });
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("tools_scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, compact_ ? 110 : 24);
  column->setSpacing(12);
  scroll->setWidget(content);

  column->addWidget(buildHeader());
  if (debug_) {
    banner_ = buildDebugBanner(*debug_, content);
    column->addWidget(banner_);
  }
  if (parts_.entryCard) column->addWidget(parts_.entryCard(compact_, texts_, content));

  // The tool's call is an argument, so it is made before runTool()'s body, and the first refresh
  // there sees any running state the call has set.
  column->addWidget(toolCard(NetworkTool::diagnosis, texts_.networkDiagnosis(), texts_.startDiagnosis(), nullptr,
                             [this] { runTool(NetworkTool::diagnosis, tools_->runNetworkDiagnosis()); }));
  column->addWidget(toolCard(NetworkTool::wifiCheck, texts_.wiFiSecurityCheck(), texts_.startCheck(), nullptr,
                             [this] { runTool(NetworkTool::wifiCheck, tools_->runWifiSecurityCheck()); }));
  column->addWidget(toolCard(NetworkTool::speedTest, texts_.speedTest(), texts_.startSpeedTest(), speedModeChips(),
                             [this] {
                               // The mode is read at the click. The chips are redrawn separately
                               // because refresh() covers the card's own widgets but not them.
                               runTool(NetworkTool::speedTest, tools_->runSpeedTest(speedMode_));
                               refreshChips();
                             }));
  // The field is made before its card so that it can be passed as the card's body. It serves two
  // tools: the lookup and the cache flush below both read their domain from it.
  domain_ = field("tools_domain", settings.testDomain, std::string(texts_.enterDomainEG()) + settings.testDomain);
  column->addWidget(toolCard(NetworkTool::dnsLookup, texts_.dnsLookup(), texts_.startLookup(), domain_, [this] {
    runTool(NetworkTool::dnsLookup, tools_->lookupDomain(domain_->text().toStdString()));
  }));
  column->addWidget(toolCard(NetworkTool::dnsFlush, texts_.dnsCacheFlush(), texts_.flushDnsCache(), nullptr, [this] {
    runTool(NetworkTool::dnsFlush, tools_->flushDnsCache(domain_->text().toStdString()));
  }));
  pingHost_ = field("tools_ping_host", settings.probeAddress, texts_.enterHostnameOrIp());
  column->addWidget(toolCard(NetworkTool::ping, texts_.ping(), texts_.startPing(), pingHost_, [this] {
    // Ping can report text while it runs, each report replacing the one before. The callback tests
    // its weak pointer first, since a report that comes after the page is gone must not use this.
    const std::weak_ptr<bool> alive = alive_;
    runTool(NetworkTool::ping, tools_->ping(pingHost_->text().toStdString(), [this, alive](const std::string& text) {
      if (!alive.expired()) showResult(NetworkTool::ping, text);
    }));
  }));
  auto* target = new QWidget(content);
  auto* targetRow = new QHBoxLayout(target);
  targetRow->setContentsMargins(0, 0, 0, 0);
  targetRow->setSpacing(10);
  tcpHost_ = field("tools_tcping_host", settings.probeAddress, texts_.host());
  tcpPort_ = field("tools_tcping_port", "443", texts_.port());
  // This is a hint for input methods such as on-screen keyboards, not a validator; the port goes
  // to tcpPing() as the text stands.
  tcpPort_->setInputMethodHints(Qt::ImhDigitsOnly);
  targetRow->addWidget(tcpHost_, 3);
  targetRow->addWidget(tcpPort_, 1);
  column->addWidget(toolCard(NetworkTool::tcpPing, texts_.tcping(), texts_.startTcping(), target, [this] {
    runTool(NetworkTool::tcpPing, tools_->tcpPing(tcpHost_->text().toStdString(), tcpPort_->text().toStdString()));
  }));
  if (debug_) {
    logsCard_ = new ClientLogsCard(*debug_, content);
    column->addWidget(logsCard_);
    if (parts_.crashTriggers) {
      crashCard_ = new CrashTestsCard(*debug_, *parts_.crashTriggers, content);
      column->addWidget(crashCard_);
    }
    // Set before setUp(), so that a change reported from within it is not missed. The
    // refreshDebug() after it sets the first state even if nothing was reported; without it the
    // badge, banner and logs card could show with no session on.
    debug_->onChanged = [this] { refreshDebug(); };
    debug_->setUp();
    refreshDebug();
  }
  column->addStretch(1);
}

ToolsPage::~ToolsPage() { dispose(); }

// Dropping alive_ first makes the weak pointers expire, so a run that ends during or after
// tools_->dispose() touches no widget. The destructor calls this again after an explicit call, so
// each step has to bear repeating.
void ToolsPage::dispose() {
  alive_.reset();
  if (debug_) debug_->onChanged = nullptr;
  if (tools_) tools_->dispose();
}

QWidget* ToolsPage::buildHeader() {
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* title = label(q(texts_.toolbox()), compact_ ? 24 : 28, QFont::Bold, inner);
  title->setObjectName(QStringLiteral("tools_title"));
  auto* subtitle = label(q(texts_.networkDiagnosisWiFiSecurityCheck()), compact_ ? 13 : 14, QFont::Normal, inner);
  subtitle->setObjectName(QStringLiteral("tools_subtitle"));
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  titleRow->addWidget(title, 1);
  // QLabel has no clicked signal, so the page filters the events of both labels and eventFilter()
  // turns releases into taps. Without debug_ no filter is installed and the labels stay ordinary
  // text.
  if (debug_) {
    title_ = title;
    subtitle_ = subtitle;
    title->installEventFilter(this);
    subtitle->installEventFilter(this);
    badge_ = label(q(isChineseUi(texts_.localeName()) ? "调试中" : "Debug On"), 12, QFont::DemiBold, inner);
    badge_->setObjectName(QStringLiteral("tools_debug_badge"));
    // Undoes the wrapping that label() turns on, so the badge keeps to one line.
    badge_->setWordWrap(false);
    badge_->setStyleSheet(QStringLiteral("QLabel { color: white; background: #5B59C9; border-radius: 10px; padding: 2px 10px; }"));
    titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
  }
  column->addLayout(titleRow);
  column->addWidget(subtitle);
  auto* card = new SectionCard(inner, 20, 16);
  card->setObjectName(QStringLiteral("tools_header"));
  return card;
}

// The edit has no parent until a layout takes it in. The hint is also the accessible name, because
// a placeholder disappears once the field holds text.
QLineEdit* ToolsPage::field(const char* name, const std::string& text, std::string_view hint) {
  auto* edit = new QLineEdit(q(text));
  edit->setObjectName(QString::fromLatin1(name));
  edit->setPlaceholderText(q(hint));
  edit->setAccessibleName(q(hint));
  return edit;
}

// Fills the tool's slot in cards_ and builds its widgets. body may be null; otherwise it stands
// between the title row and the result.
QWidget* ToolsPage::toolCard(NetworkTool tool, std::string_view title, std::string_view buttonLabel, QWidget* body,
                             std::function<void()> onRun) {
  // The copy handler below captures this reference. It stays valid because cards_ is an array
  // inside the page and its elements never move.
  Card& card = cards_[indexOf(tool)];
  card.buttonLabel = std::string(buttonLabel);
  card.placeholder = placeholderOf(buttonLabel, texts_);
  card.result = card.placeholder;
  const QString name = QString::fromLatin1(nameOf(tool));

  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(label(q(title), 14, QFont::DemiBold, inner), 1);
  card.copy = new QToolButton(inner);
  // Named after the translated title, while the run button, result and card use the fixed tool
  // name; finding this button therefore depends on the page's language.
  card.copy->setObjectName(QStringLiteral("tools_copy_") + q(title));
  card.copy->setText(q(texts_.copy()));
  card.copy->setToolTip(q(texts_.copy()));
  card.copy->setAccessibleName(q(texts_.copy()) + QLatin1Char(' ') + q(title));
  // The result is read at the click, so the latest text is copied, untrimmed.
  connect(card.copy, &QToolButton::clicked, this, [&card] { QGuiApplication::clipboard()->setText(q(card.result)); });
  header->addWidget(card.copy);
  card.run = new QPushButton(q(buttonLabel), inner);
  card.run->setObjectName(QStringLiteral("tools_run_") + name);
  card.run->setAccessibleName(q(buttonLabel));
  QFont font = card.run->font();
  font.setPixelSize(13);
  card.run->setFont(font);
  connect(card.run, &QPushButton::clicked, this, [onRun = std::move(onRun)] { onRun(); });
  header->addWidget(card.run);
  column->addLayout(header);
  if (body) {
    if (tool == NetworkTool::speedTest) column->addWidget(label(q(texts_.speedMode()), 13, QFont::Normal, inner));
    column->addWidget(body);
  }
  card.resultLabel = label({}, 13, QFont::Normal, inner);
  card.resultLabel->setObjectName(QStringLiteral("tools_result_") + name);
  card.resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(card.resultLabel);
  // Called once the buttons and the label exist, since refresh() skips null ones; it gives the
  // card its first text and hides the copy button.
  refresh(tool);

  auto* shown = new SectionCard(inner, 16, 16);
  shown->setObjectName(QStringLiteral("tools_card_") + name);
  return shown;
}

QWidget* ToolsPage::speedModeChips() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  for (SpeedTestMode mode : {SpeedTestMode::quick, SpeedTestMode::standard, SpeedTestMode::accurate}) {
    auto* chip = new QPushButton(q(NetworkTools::speedTestModeLabel(mode, texts_)), row);
    chip->setObjectName(QStringLiteral("tools_speed_mode_") + QString::number(static_cast<int>(mode)));
    chip->setCheckable(true);
    // A click toggles a checkable button by itself, so clicking the chosen chip would leave none
    // checked. refreshChips() sets the chips again from speedMode_, which keeps its value while a
    // test runs.
    connect(chip, &QPushButton::clicked, this, [this, mode] {
      if (!tools_->isRunning(NetworkTool::speedTest)) speedMode_ = mode;
      refreshChips();
    });
    layout->addWidget(chip, 1);
    chips_[static_cast<std::size_t>(mode)] = chip;
  }
  refreshChips();
  return row;
}

void ToolsPage::refreshChips() {
  const bool running = tools_->isRunning(NetworkTool::speedTest);
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    // A slot is null until its chip is built, and a QPointer also turns null when its button is
    // deleted.
    if (!chips_[i]) continue;
    const bool chosen = static_cast<std::size_t>(speedMode_) == i;
    chips_[i]->setChecked(chosen);
    chips_[i]->setEnabled(!running);
    QFont font = chips_[i]->font();
    font.setWeight(chosen ? QFont::DemiBold : QFont::Normal);
    chips_[i]->setFont(font);
  }
}

// Shows the card's running state, then follows the operation without holding up the click. An
// empty optional keeps the card's earlier text and only brings the button back.
void ToolsPage::runTool(NetworkTool tool, QCoro::Task<std::optional<std::string>> operation) {
  refresh(tool);
  const std::weak_ptr<bool> alive = alive_;
  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would stay in the lambda object, which is gone once runTool() returns and the coroutine may
  // still be waiting.
  auto follow = [](ToolsPage* page, std::weak_ptr<bool> alive, NetworkTool tool,
                   QCoro::Task<std::optional<std::string>> operation) -> QCoro::Task<void> {
    std::optional<std::string> result;
    try {
      result = co_await std::move(operation);
    } catch (...) {
      // Unexpected failures go to the app's handler; the button comes back first.
      if (!alive.expired()) page->refresh(tool);
      throw;
    }
    // After the wait page may point to a destroyed object, so the weak pointer is tested before
    // page is used.
    if (alive.expired()) co_return;
    if (result) page->showResult(tool, *result);
    // showResult() refreshes too, but when there is no result this is the call that enables the
    // button again.
    page->refresh(tool);
    if (tool == NetworkTool::speedTest) page->refreshChips();
  };
  spawnDetached(follow(this, alive, tool, std::move(operation)), std::string("tools ") + nameOf(tool));
}

void ToolsPage::showResult(NetworkTool tool, const std::string& text) {
  cards_[indexOf(tool)].result = text;
  refresh(tool);
}

// Redraws one card from its stored text and isRunning(), so tools_ must exist by then. The copy
// button is hidden for the placeholder and for blank text: a result of two spaces trims to
// nothing.
void ToolsPage::refresh(NetworkTool tool) {
  Card& card = cards_[indexOf(tool)];
  const bool running = tools_->isRunning(tool);
  if (card.run) {
    card.run->setEnabled(!running);
    card.run->setText(running ? QStringLiteral("…") : q(card.buttonLabel));
  }
  if (card.resultLabel) card.resultLabel->setText(q(card.result));
  const std::string shown = trimmed(card.result);
  if (card.copy) card.copy->setVisible(!shown.empty() && card.result != card.placeholder);
}

// The type is tested before the cast, because only a mouse event may be cast to QMouseEvent. The
// event then goes on to the base class, so a tap does not swallow it.
bool ToolsPage::eventFilter(QObject* watched, QEvent* event) {
  if (debug_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == title_) tapped(debug_->onTitleTap());
    if (watched == subtitle_) tapped(debug_->onSubtitleTap());
  }
  return QWidget::eventFilter(watched, event);
}

// isVisible() is still false while the constructor runs setUp(), so a session already on at that
// point gets its refreshing started from here.
void ToolsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Refreshes run only while the page is shown; a page shown again with a session loads at once.
  if (debug_ && debug_->debugMode()) debug_->startAutoRefresh();
}

// The two parts of a tap are independent: it may bring a toast, the dialog, both or neither. The
// dialog's coroutine runs detached, so the event filter does not wait for it.
void ToolsPage::tapped(const DebugAccess::Tap& tap) {
  if (tap.toast) showInfoToast(this, *tap.toast, parts_.clock ? *parts_.clock : Clock::system());
  if (tap.openDialog) spawnDetached(openTwoFactorDialog(this, *debug_), "two-factor dialog");
}

// Brings the debug widgets in line with debugMode(). The pointers are checked because these
// widgets exist only with debug_, and the crash card only with crashTriggers as well. That card
// gets refresh() but no setVisible() here.
void ToolsPage::refreshDebug() {
  const bool on = debug_ && debug_->debugMode();
  if (badge_) badge_->setVisible(on);
  if (banner_) banner_->setVisible(on);
  if (logsCard_) {
    logsCard_->setVisible(on);
    logsCard_->refresh();
  }
  if (crashCard_) crashCard_->refresh();
}

}  // namespace kq
