/*
 * Shows the bundle runtime's status as a card, with an offline banner above it when the cached
 * configuration has grown old or the legacy fallback is on. Everything visible is built from
 * shown_, and a changed status makes render() throw the old content away and build it anew. Both
 * buttons lead to refresh(), which asks the runtime for a status and passes it to setStatus(). The
 * flag refreshing_ blocks a second refresh, and syncButtons() carries it over to whichever buttons
 * exist at the time.
 */
#include "client/bundles/ui/bundle_status_card.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"

namespace kq {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

Color levelColor(MiddlewareOfflineLevel level, const AppPalette& p) {
  switch (level) {
    case MiddlewareOfflineLevel::info: return p.accent;
    case MiddlewareOfflineLevel::warning: return p.warning;
    // Error and none both land here, but render() builds no banner for none.
    default: return p.danger;
  }
}

Glyph levelGlyph(MiddlewareOfflineLevel level) {
  switch (level) {
    case MiddlewareOfflineLevel::info: return Glyph::infoMark;
    case MiddlewareOfflineLevel::warning: return Glyph::warningMark;
    default: return Glyph::errorMark;
  }
}

}  // namespace

BundleStatusCard::BundleStatusCard(bool compact, bool chinese, BundleStatus status, BundleRuntime& runtime,
                                   QWidget* parent)
    : QWidget(parent), compact_(compact), chinese_(chinese), shown_(std::move(status)), runtime_(runtime) {
  setObjectName(QStringLiteral("bundle_status_card"));
  // This outer layout lasts as long as the card; render() only swaps the one content widget inside
  // it.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  render();
}

MiddlewareOfflineLevel BundleStatusCard::middlewareOfflineLevel(const BundleStatus& s) {
  // The fallback outranks all else, so it gives an error even with a fresh cache or with nothing
  // loaded.
  if (s.legacyFallback) return MiddlewareOfflineLevel::error;
  // With nothing loaded and nothing running the age says nothing useful, so no banner appears
  // however large it is.
  if (!s.lkgLoaded && !s.running) return MiddlewareOfflineLevel::none;
  // The limits are three days, one day and one hour, tested from the largest down so that the
  // first match is the most severe. Each is exclusive: 3600 seconds gives none, 3601 gives info,
  // and 90000 (25 hours) gives warning.
  if (s.lkgAgeSeconds > 259200) return MiddlewareOfflineLevel::error;
  if (s.lkgAgeSeconds > 86400) return MiddlewareOfflineLevel::warning;
  if (s.lkgAgeSeconds > 3600) return MiddlewareOfflineLevel::info;
  return MiddlewareOfflineLevel::none;
}

std::string BundleStatusCard::middlewareOfflineMessage(const BundleStatus& s, bool zh) {
  if (s.legacyFallback)
    return zh ? "中间件长时间离线,已回退到旧配置模式"
              : "Middleware offline for an extended period — reverted to legacy configuration mode.";
  // Whole hours, rounded down, so 5400 seconds reads as 1. In the banner this is at least 1,
  // because a level without the fallback needs an age above 3600.
  const std::string hours = std::to_string(s.lkgAgeSeconds / 3600);
  return zh ? "中间件离线 " + hours + " 小时,使用本地缓存" : "Middleware unreachable for " + hours + " h — serving from local cache.";
}

std::string BundleStatusCard::formatCacheAge(std::int64_t n) {
  // Each unit is rounded down: 59 gives "59s", 3599 gives "59m" and 172799 gives "1d". A negative
  // age also ends here and keeps its sign.
  if (n < 60) return std::to_string(n) + "s";
  if (n < 3600) return std::to_string(n / 60) + "m";
  // Days are taken out first, which leaves 3600 to 86399 for the last line, "1h" to "23h".
  if (n >= 86400) return std::to_string(n / 86400) + "d";
  return std::to_string(n / 3600) + "h";
}

void BundleStatusCard::setStatus(BundleStatus status) {
  // An equal status keeps the present widgets, which spares a rebuild but also means that
  // syncButtons() is not called from here.
  if (status == shown_) return;
  shown_ = std::move(status);
  render();
}

void BundleStatusCard::refresh() {
  // A call made while a refresh is still under way is dropped, not queued.
  if (refreshing_) return;
  refreshing_ = true;
  syncButtons();
  // Turns null if the card is destroyed while the runtime works, which the check after the call
  // relies on.
  QPointer<BundleStatusCard> self(this);
  std::exception_ptr failure;
  BundleStatus applied;
  try {
    applied = runtime_.refreshStatus();
  } catch (...) {
    // Kept for later, so that nothing touches the card until it is known to be still there.
    failure = std::current_exception();
  }
  if (!self) return;
  if (failure) {
    showErrorWithDiagnosticCode(this, (chinese_ ? "刷新失败:" : "Refresh failed: ") + errorText(failure));
  } else {
    showInfoToast(this, chinese_ ? "已刷新本地状态,正在重试中间件连接"
                                 : "Local status refreshed; retrying middleware in the background");
  }
  // Cleared before setStatus(), because render() reads the flag when it sets up the new buttons,
  // and they would otherwise come up disabled.
  refreshing_ = false;
  // After a failure the card goes on showing the last status it had.
  if (!failure) setStatus(applied);
  // Needed when the refresh failed or brought an equal status, since no render() has then released
  // the buttons.
  syncButtons();
}

void BundleStatusCard::syncButtons() {
  if (refreshButton_) {
    refreshButton_->setEnabled(!refreshing_);
    // The icon is taken away during a refresh because the spinner sits inside the same button.
    refreshButton_->setIcon(refreshing_ ? QIcon() : glyphIcon(Glyph::refresh, toQColor(AppPalette::of().textSecondary), 18));
  }
  if (refreshProgress_) refreshProgress_->setVisible(refreshing_);
  // There is a retry button only while the banner is at error level, hence the null check.
  if (retryButton_) retryButton_->setEnabled(!refreshing_);
}

void BundleStatusCard::render() {
  if (content_) {
    // A refresh may run inside a click of a button of the old content.
    content_->hide();
    // The deletion waits for the event loop, so the old content is hidden first and never shows
    // beside the new.
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Not every render builds a retry button, so the pointer must be dropped here or it would still
  // name one in the discarded content. The refresh button and its spinner are always replaced by
  // buildSurface().
  retryButton_ = nullptr;
  const MiddlewareOfflineLevel level = middlewareOfflineLevel(shown_);
  if (level != MiddlewareOfflineLevel::none) column->addWidget(buildBanner(level, content_));
  column->addWidget(buildSurface(content_));
  column_->addWidget(content_);
  // Comes last because the new refresh button has no icon yet and its spinner has not been hidden.
  syncButtons();
}

QWidget* BundleStatusCard::buildBanner(MiddlewareOfflineLevel level, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  const Color color = levelColor(level, palette);
  auto* banner = new QFrame(parent);
  banner->setObjectName(QStringLiteral("bundle_status_banner"));
  // The rules find their widgets by object name, so a name changed here must change in the
  // setObjectName() calls too. The level's colour serves three times: faint for the background,
  // stronger for the border and full for the text.
  banner->setStyleSheet(QStringLiteral("#bundle_status_banner { background: %1; border: 1px solid %2; border-radius: 10px; }\n"
                                       "#bundle_status_banner QLabel { color: %3; font-size: 12px; background: transparent; }\n"
                                       "#bundle_status_banner_retry { color: %3; background: transparent; border: none; "
                                       "font-weight: 600; padding: 4px 8px; }\n")
                            .arg(cssColor(color, 0.1), cssColor(color, 0.45), cssColor(color)));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(12, compact_ ? 8 : 10, 12, compact_ ? 8 : 10);
  row->setSpacing(8);
  auto* icon = new QLabel(banner);
  icon->setPixmap(glyphPixmap(levelGlyph(level), toQColor(color), 16, devicePixelRatioF()));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* message = new QLabel(q(middlewareOfflineMessage(shown_, chinese_)), banner);
  message->setObjectName(QStringLiteral("bundle_status_banner_message"));
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  row->addWidget(message, 1);
  // Only the fallback or a cache older than three days offers a retry; the milder levels just
  // inform.
  if (level == MiddlewareOfflineLevel::error) {
    auto* retry = new QPushButton(q(chinese_ ? "尝试更新" : "Retry"), banner);
    retry->setObjectName(QStringLiteral("bundle_status_banner_retry"));
    retry->setCursor(Qt::PointingHandCursor);
    // This click can end in a render() that discards the very button that sent it.
    connect(retry, &QPushButton::clicked, this, [this] { refresh(); });
    row->addWidget(retry, 0, Qt::AlignVCenter);
    // Remembered so that syncButtons() can disable it during a refresh.
    retryButton_ = retry;
  }
  return banner;
}

QWidget* BundleStatusCard::buildSurface(QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* surface = new QFrame(parent);
  surface->setObjectName(QStringLiteral("bundle_status_surface"));
  // Label colours hang on the role property and the rest on object names, so both must match what
  // is set below.
  surface->setStyleSheet(
      QStringLiteral("#bundle_status_surface { background: %1; border: 1px solid %2; border-radius: 14px; }\n"
                     "#bundle_status_surface QLabel { background: transparent; color: %3; }\n"
                     "#bundle_status_title { font-size: 14px; font-weight: 600; }\n"
                     "QLabel[role=\"label\"] { color: %4; font-size: 11px; }\n"
                     "QLabel[role=\"value\"] { color: %5; font-size: 12px; }\n"
                     "#bundle_status_kill_switch { background: %6; border: 1px solid %7; border-radius: 10px; }\n"
                     "#bundle_status_kill_switch QLabel { color: %8; font-size: 12px; font-weight: 600; }\n")
          .arg(cssColor(palette.card), cssColor(palette.border), cssColor(palette.textPrimary),
               cssColor(palette.textMuted), cssColor(palette.textSecondary), cssColor(palette.danger, 0.1),
               cssColor(palette.danger, 0.3), cssColor(palette.danger)));
  const int pad = compact_ ? 12 : 16;
  auto* column = new QVBoxLayout(surface);
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(0);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  auto* icon = new QLabel(surface);
  icon->setPixmap(glyphPixmap(Glyph::layers, toQColor(palette.accent), 18, devicePixelRatioF()));
  header->addWidget(icon);
  auto* title = new QLabel(q(chinese_ ? "订阅配置(Bundle Runtime)" : "Subscription configuration (Bundle Runtime)"), surface);
  title->setObjectName(QStringLiteral("bundle_status_title"));
  title->setWordWrap(true);
  header->addWidget(title, 1);
  refreshButton_ = new QToolButton(surface);
  refreshButton_->setObjectName(QStringLiteral("bundle_status_refresh"));
  refreshButton_->setToolTip(q(chinese_ ? "刷新" : "Refresh"));
  refreshButton_->setAutoRaise(true);
  connect(refreshButton_, &QToolButton::clicked, this, [this] { refresh(); });
  // A child of the button and placed by hand, as the button has no layout. It covers 12 to 28
  // pixels on both axes.
  auto* progress = new BackgroundAwareSpinner(refreshButton_);
  progress->setObjectName(QStringLiteral("bundle_status_refresh_progress"));
  progress->setFixedSize(16, 16);
  progress->move(12, 12);
  refreshProgress_ = progress;
  header->addWidget(refreshButton_);
  column->addLayout(header);
  column->addSpacing(8);

  // Adds one row of label and value to the column. It captures locals by reference and so must not
  // outlive this function.
  auto line = [&](const char* en, const char* zh, const std::string& value, bool mono) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* label = new QLabel(q(chinese_ ? zh : en), surface);
    // Set before the label is first shown, because Qt does not restyle a widget by itself when
    // such a property changes later.
    label->setProperty("role", QStringLiteral("label"));
    label->setFixedWidth(80);
    row->addWidget(label, 0, Qt::AlignTop);
    auto* text = new QLabel(q(value), surface);
    // Built from the English label in both languages, so "Active bundle" always gives
    // bundle_status_value_active_bundle.
    text->setObjectName(QStringLiteral("bundle_status_value_") + QString::fromLatin1(en).toLower().replace(u' ', u'_'));
    text->setProperty("role", QStringLiteral("value"));
    // The values come from the status, and a label left to guess could take one with tags in it
    // for rich text.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    if (mono) {
      QFont font(QStringLiteral("monospace"));
      font.setStyleHint(QFont::Monospace);
      font.setPixelSize(11);
      text->setFont(font);
    }
    row->addWidget(text, 1);
    column->addLayout(row);
    column->addSpacing(4);
  };
  line("Active bundle", "当前 Bundle", shown_.activeBundleId.empty() ? (chinese_ ? "(无)" : "(none)") : shown_.activeBundleId,
       true);
  // Worked out in any case but shown only with a loaded cache, where 5400 seconds reads "Ready
  // (1h)".
  const std::string age = formatCacheAge(shown_.lkgAgeSeconds);
  line("Local cache", "本地缓存",
       shown_.lkgLoaded ? (chinese_ ? "已就绪(" + age + ")" : "Ready (" + age + ")") : (chinese_ ? "未加载" : "Not loaded"),
       false);
  line("Last activation", "最近激活", shown_.lastActivationResult, false);
  // Depends on this flag alone, so the box can appear with or without an offline banner.
  if (shown_.killSwitchEngaged) {
    column->addSpacing(4);
    auto* box = new QFrame(surface);
    box->setObjectName(QStringLiteral("bundle_status_kill_switch"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    auto* mark = new QLabel(box);
    mark->setPixmap(glyphPixmap(Glyph::blocked, toQColor(palette.danger), 16, devicePixelRatioF()));
    row->addWidget(mark);
    row->addWidget(new QLabel(q(chinese_ ? "Bundle 紧急停止已激活" : "Bundle kill switch ENGAGED"), box), 1);
    column->addWidget(box);
  }
  return surface;
}

}  // namespace kq
