/*
 * Builds the notice's widgets once, from the incident's fields and the theme installed at that
 * moment, and then works as an input barrier. An application-wide event filter drops input aimed
 * at the notice's window, or at windows owned by it, unless the target lies inside the notice;
 * input that ends up on the notice itself is consumed in event(). Size runs one way: a resize of
 * the parent sets the notice's geometry, which leads through resizeEvent to placeCard. The static
 * text functions need no widget and give nullopt where the card should leave a part out.
 */
#include "client/ui_kit/controls/incident_notice.h"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/app_theme.h"

namespace kq {
namespace {

struct Reason {
  const char* code;
  const char* icon;
  const char* en;
  const char* zh;
};

// Shared by the emergency entry and the fallback. The second code point is the variation selector
// that asks for the coloured emoji form.
constexpr char kWarningSign[] = "\u26A0\uFE0F";

// Codes are matched whole and with case, so "abuse" finds its entry while "Abuse" ends at
// kOtherReason.
constexpr Reason kReasons[] = {
    {"abuse", "\U0001F6AB",
     "Unusual account activity detected. Service is paused. Contact support if you have questions.",
     "检测到账户存在异常使用,服务已暂停。如有疑问请联系客服。"},
    {"compliance", "\u2696\uFE0F",
     "Service temporarily unavailable for compliance reasons. Contact support if you have questions.",
     "由于合规原因,服务暂时不可用。如有疑问请联系客服。"},
    {"fraud", "\U0001F6D1", "Account protection enabled. Please contact support to verify your identity.",
     "账户安全保护已激活。请联系客服核实身份。"},
    {"ops_emergency", kWarningSign, "Service is under emergency maintenance. Please try again later.",
     "服务正在紧急维护中,请稍后重试。"},
    {"user_request", "\U0001F44B", "Account disabled from another device. Contact support to restore.",
     "账户已在其他设备上停用。如需恢复请联系客服。"},
};
constexpr Reason kOtherReason = {
    "", kWarningSign, "Administrator has paused this account. Please try again later or contact support.",
    "管理员暂停了此账户的服务。请稍后重试或联系客服。"};

// An absent code becomes the empty string, which equals no table entry and so reaches the
// fallback. The reference points into constant tables and stays valid for the whole run.
const Reason& reasonOf(const IncidentNoticeSwitch& incident) {
  const std::string code = incident.reasonCode.value_or("");
  for (const Reason& reason : kReasons) {
    if (code == reason.code) return reason;
  }
  return kOtherReason;
}

// A text that is present and not empty; spaces count as text.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The tinted layer: the barrier's colour over the whole notice.
class BarrierTint : public QWidget {
 public:
  BarrierTint(QWidget* parent, QColor color) : QWidget(parent), color_(color) {
    setObjectName(QStringLiteral("kill_switch_banner_barrier_noblur"));
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

 private:
  QColor color_;
};

QColor qColor(Color color) { return QColor::fromRgba(color.argb); }
QString css(Color color) { return QString::fromStdString(color.hex()); }

QLabel* centredLabel(QWidget* parent, const char* key, const std::string& text) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setTextFormat(Qt::PlainText);  // the operator's texts are shown as written
  label->setAlignment(Qt::AlignHCenter);
  // Wrapping makes the label's height depend on its width; placeCard asks the layout for exactly
  // that.
  label->setWordWrap(true);
  return label;
}

// The rules of the card and its parts, from the installed theme.
QString cardStyleSheet(const AppTheme& theme) {
  const AppPalette& p = theme.palette;
  const TextTheme& t = theme.text;
  auto font = [](const TextStyle& style, int weight) {
    return QStringLiteral("font-size: %1px; font-weight: %2;").arg(style.size).arg(weight);
  };
  // The rules select by object name, so a name changed here must also change where the constructor
  // sets it, or the widget loses its look without any error.
  QString sheet;
  sheet += QStringLiteral("#kill_switch_banner_card { background-color: %1; border: 1px solid %2; border-radius: 22px; }\n")
               .arg(css(p.card), css(p.border));
  // The radius is half of the 80 px the constructor fixes for this surface, which makes it a
  // circle; change both together.
  sheet += QStringLiteral("#kill_switch_banner_reason_surface { background-color: %1; border: 1px solid %2; "
                          "border-radius: 40px; }\n")
               .arg(css(colorWithOpacity(p.danger, 0.12)), css(colorWithOpacity(p.danger, 0.34)));
  sheet += QStringLiteral("#kill_switch_banner_emoji { font-size: 44px; background: transparent; border: none; }\n");
  sheet += QStringLiteral("#kill_switch_banner_title { %1 color: %2; }\n").arg(font(t.titleLarge, 700), css(p.textPrimary));
  sheet += QStringLiteral("#kill_switch_banner_body { %1 color: %2; }\n")
               .arg(font(t.bodyMedium, t.bodyMedium.weight), css(p.textSecondary));
  // At its smallest the badge is 20 px of content, 12 of padding and 2 of border, 34 px high, so a
  // radius of 16 gives it almost fully round ends.
  sheet += QStringLiteral("#kill_switch_banner_scope_badge { %1 color: %2; background-color: %3; border: 1px solid %4; "
                          "border-radius: 16px; padding: 6px 12px; min-height: 20px; }\n")
               .arg(font(t.labelMedium, 600), css(p.brand), css(colorWithOpacity(p.brand, 0.10)), css(p.border));
  sheet += QStringLiteral("#kill_switch_banner_switch_id { %1 font-family: monospace; color: %2; }\n")
               .arg(font(t.bodySmall, t.bodySmall.weight), css(p.textMuted));
  sheet += QStringLiteral("#kill_switch_banner_acknowledge { border: 1px solid %1; border-radius: 12px; color: %2; "
                          "padding: 13px 19px; }\n")
               .arg(css(p.border), css(p.textPrimary));
  return sheet;
}

// Used by both the filter and event(). ShortcutOverride is left out because eventFilter answers it
// before asking here; paint, resize, focus and other types give false and take their normal way.
bool isInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> IncidentNotice::incidentLine(const IncidentNoticeSwitch& incident, bool chinese) {
  if (!given(incident.switchId)) return std::nullopt;
  return (chinese ? "事件编号: " : "Incident ID: ") + *incident.switchId;
}

// Scope names are compared exactly. "global" and "user" ignore the value, "airport" and "node"
// append it when it is not empty, and an unknown scope is shown raw: "region" with "eu" gives
// "Scope: region (eu)".
std::optional<std::string> IncidentNotice::scopeText(const IncidentNoticeSwitch& incident, bool chinese) {
  if (!given(incident.scope)) return std::nullopt;
  const std::string& scope = *incident.scope;
  const std::string value = incident.scopeValue.value_or("");
  // Either the bare label or "label: value".
  auto named = [&](const char* zh, const char* en) {
    const std::string label = chinese ? zh : en;
    return value.empty() ? label : label + ": " + value;
  };
  if (scope == "global") return chinese ? "全局封禁" : "Global lockdown";
  if (scope == "airport") return named("线路封禁", "Airport lockdown");
  if (scope == "user") return chinese ? "账号封禁" : "Account lockdown";
  if (scope == "node") return named("节点封禁", "Node lockdown");
  std::string text = (chinese ? "封禁范围: " : "Scope: ") + scope;
  if (!value.empty()) text += " (" + value + ")";
  return text;
}

// The user's message replaces the table's text but not the icon, which still follows the code. The
// space that opens the update sentence is the separator: "Call us" becomes "Call us Update the
// client core to release this policy."
std::string IncidentNotice::reasonText(const IncidentNoticeSwitch& incident, bool chinese, bool coreOutdated) {
  const Reason& reason = reasonOf(incident);
  std::string text = given(incident.userMessage) ? *incident.userMessage : (chinese ? reason.zh : reason.en);
  if (coreOutdated) text += chinese ? " 请更新客户端内核后重试解除。" : " Update the client core to release this policy.";
  return text;
}

std::string IncidentNotice::reasonIcon(const IncidentNoticeSwitch& incident) { return reasonOf(incident).icon; }

// 18 % of the card colour remains, so a channel of 200 ends near 36.
Color IncidentNotice::barrierColor(const AppPalette& palette) {
  return compositeOver(colorWithOpacity(kBlack, 0.82), palette.card);
}

IncidentNotice::IncidentNotice(IncidentNoticeSwitch incident, bool chinese, bool coreOutdated, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("incident_notice"));
  setFocusPolicy(Qt::StrongFocus);
  const std::shared_ptr<const AppTheme> theme = currentAppTheme();

  // The barrier is opaque (black at 82 % over the opaque card colour), so a blur of the page
  // beneath could never show: it is the unblurred barrier, and only that one exists.
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  // Only the tint is in this layout and so follows the notice's size by itself. The card is left
  // out of it and gets its geometry from placeCard.
  fill->addWidget(new BarrierTint(this, qColor(barrierColor(theme->palette))));

  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("kill_switch_banner_card"));
  card_->setStyleSheet(cardStyleSheet(*theme));
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(0);

  auto* surface = new QFrame(card_);
  surface->setObjectName(QStringLiteral("kill_switch_banner_reason_surface"));
  surface->setFixedSize(80, 80);
  auto* surfaceLayout = new QVBoxLayout(surface);
  surfaceLayout->setContentsMargins(0, 0, 0, 0);
  auto* emoji = new QLabel(QString::fromStdString(reasonIcon(incident)), surface);
  emoji->setObjectName(QStringLiteral("kill_switch_banner_emoji"));
  emoji->setTextFormat(Qt::PlainText);
  emoji->setAlignment(Qt::AlignCenter);
  surfaceLayout->addWidget(emoji);
  column->addWidget(surface, 0, Qt::AlignHCenter);

  column->addSpacing(16);
  column->addWidget(centredLabel(card_, "kill_switch_banner_title", chinese ? "服务暂停" : "Service paused"));
  column->addSpacing(12);
  column->addWidget(centredLabel(card_, "kill_switch_banner_body", reasonText(incident, chinese, coreOutdated)));
  // The spacing is added together with the badge, so an incident without a scope leaves no double
  // gap. The incident line below works the same way.
  if (const auto scope = scopeText(incident, chinese)) {
    column->addSpacing(12);
    QLabel* badge = centredLabel(card_, "kill_switch_banner_scope_badge", *scope);
    // Unwrapped and centred, the badge keeps to the width of its one line of text instead of
    // stretching across the card.
    badge->setWordWrap(false);
    column->addWidget(badge, 0, Qt::AlignHCenter);
  }
  if (const auto line = incidentLine(incident, chinese)) {
    column->addSpacing(16);
    column->addWidget(centredLabel(card_, "kill_switch_banner_switch_id", *line));
  }
  column->addSpacing(24);
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  acknowledge_ = new QPushButton(QString::fromUtf8(chinese ? "知道了" : "I understand"), card_);
  acknowledge_->setObjectName(QStringLiteral("kill_switch_banner_acknowledge"));
  setThemeRole(acknowledge_, kRoleOutlined);
  acknowledge_->setMinimumHeight(48);
  acknowledge_->setCursor(Qt::PointingHandCursor);
  // Acknowledging changes nothing: the notice stays until the switch is released.
  row->addStretch();
  row->addWidget(acknowledge_);
  row->addStretch();
  column->addLayout(row);
  card_->raise();

  // It fills its parent, and watches the whole application so that nothing meant for the window
  // beneath gets through while it is shown.
  if (parent) {
    setGeometry(parent->rect());
    parent->installEventFilter(this);
  }
  // An application filter sees events before their target does. Qt drops an event filter when the
  // filtering object is destroyed, so deleting the notice ends the blocking with no further step.
  qApp->installEventFilter(this);
}

// The walk starts at the object itself, so the notice counts as its own; a null object gives
// false.
bool IncidentNotice::isOurs(const QObject* object) const {
  for (const QObject* o = object; o; o = o->parent()) {
    if (o == this) return true;
  }
  return false;
}

// Returning true drops the event, false lets it go on. The parent's resize is handled ahead of the
// visibility test, so a hidden notice also keeps its size up to date.
bool IncidentNotice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    return false;
  }
  if (!isVisible()) return false;
  // Objects that are not widgets pass. Among them is the native window object, through which Qt
  // hands pointer input on to widgets, including the acknowledge button; the delivery to a widget
  // is then judged here in turn.
  const auto* widget = qobject_cast<const QWidget*>(watched);
  if (!widget) return false;
  // The window beneath, and the windows it owns (its dialogs).
  bool covered = false;
  // Goes from the widget's window to the window of that window's parent, and so on. A dialog owned
  // by the covered window is reached in two steps; a top-level window without a parent ends the
  // walk and stays usable.
  for (const QWidget* w = widget->window(); w && !covered; w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
    covered = w == window();
  }
  if (!covered) return false;
  // Comes before the isOurs test on purpose: with focus on the acknowledge button, a shortcut of
  // the page must not fire either.
  if (event->type() == QEvent::ShortcutOverride) {
    // Claimed as a plain key: no shortcut of the page fires; the key goes to the focus widget.
    event->accept();
    return true;
  }
  return isInput(event->type()) && !isOurs(watched);
}

bool IncidentNotice::event(QEvent* event) {
  // The barrier takes every pointer and key event that reaches it.
  if (isInput(event->type())) {
    // The base class goes first because its default handlers may ignore the event. Accepting it
    // afterwards keeps it from travelling on to the parent widget.
    QWidget::event(event);
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void IncidentNotice::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeCard();
}

void IncidentNotice::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Showing need not bring a resize, so the card is placed here as well.
  placeCard();
  // Focus leaves the page beneath, so typing reaches nothing there.
  acknowledge_->setFocus(Qt::OtherFocusReason);
}

// Qt's default handling passes a child's Tab up to its parent, so this also catches Tab pressed on
// the button. Both directions lead back to the button, and true tells Qt not to search the page
// for the next widget.
bool IncidentNotice::focusNextPrevChild(bool) {
  acknowledge_->setFocus(Qt::TabFocusReason);
  return true;
}

// Centred; 24 px from the sides, between 280 and 520 px wide, never wider than the notice.
void IncidentNotice::placeCard() {
  const int available = width();
  // 900 gives 852, cut to 520; 500 gives 452; 300 gives 252, raised to 280; 260 is raised to 280
  // as well and then cut to 260 by the outer min.
  const int cardWidth = std::min(std::clamp(available - 48, 280, 520), available);
  QLayout* layout = card_->layout();
  // Brings the layout up to date before its heights are read.
  layout->activate();
  const int cardHeight =
      layout->hasHeightForWidth() ? layout->totalHeightForWidth(cardWidth) : layout->totalSizeHint().height();
  // A card taller than the notice starts at the top edge, not above it.
  card_->setGeometry((available - cardWidth) / 2, std::max(0, (height() - cardHeight) / 2), cardWidth, cardHeight);
}

}  // namespace kq
