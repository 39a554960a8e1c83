/*
 * Builds a coloured strip with an icon, a title, a wrapping message and a disconnect button, laid
 * over the top of its parent without being part of a parent layout. Language and palette are read
 * once in the constructor, so a change of either needs a new banner. With a parent, the banner
 * installs itself as the parent's event filter and calls place(), which then runs again on each
 * resize of the parent. Clicks on the button go to the callback given at construction.
 */
#include "client/connection/ui/kill_switch_banner.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/floating_banner.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {
namespace {

// A network that is cut: the fan of a wireless signal with a stroke across it.
class BlockedNetworkIcon : public QWidget {
 public:
  explicit BlockedNetworkIcon(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("kill_switch_strip_icon"));
    setFixedSize(28, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = toQColor(kWhite);
    p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
    const QPointF base(14, 21);
    for (const double radius : {15.0, 10.0, 5.0}) {
      // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock, so each arc
      // runs from 45 to 135 degrees and opens upwards. The largest has its top at 21 - 15 = 6,
      // which leaves room for the pen inside the 28 px square.
      p.drawArc(QRectF(base.x() - radius, base.y() - radius, 2 * radius, 2 * radius), 45 * 16, 90 * 16);
    }
    p.setBrush(ink);
    // The 2.2 px pen is still set and adds half its width, so the dot's visible radius is 1.6 +
    // 1.1 = 2.7.
    p.drawEllipse(base, 1.6, 1.6);
    p.drawLine(QPointF(4, 4), QPointF(24, 24));
  }
};

QString css(Color color) { return QString::fromStdString(color.hex()); }

}  // namespace

// Changing 0.35 shifts both the luminance and the contrast with white that the banner's tests
// check for the two built-in palettes.
Color KillSwitchBanner::stripColor(const AppPalette& palette) { return mix(palette.danger, kBlack, 0.35); }

KillSwitchBanner::KillSwitchBanner(bool isChinese, std::function<void()> onDisconnect, QWidget* parent)
    : QFrame(parent), onDisconnect_(std::move(onDisconnect)) {
  setObjectName(QStringLiteral("kill_switch_strip"));
  const AppPalette palette = AppPalette::of();
  // The rules select by object name, so the names set on this strip, its labels and its button
  // must stay equal to the selectors. One arg call fills all six places at once, and %2 serves
  // both the labels and the button's text.
  setStyleSheet(QStringLiteral("#kill_switch_strip { background-color: %1; border: none; }\n"
                               "#kill_switch_strip QLabel { color: %2; background: transparent; }\n"
                               "#kill_switch_strip_title { font-size: 15px; font-weight: 700; }\n"
                               "#kill_switch_strip_message { font-size: 13px; }\n"
                               "#kill_switch_strip_disconnect { background-color: %3; color: %2; border: 1px solid %4; "
                               "border-radius: 10px; padding: 8px 14px; min-height: 20px; font-size: 13px; "
                               "font-weight: 600; }\n"
                               "#kill_switch_strip_disconnect:hover { background-color: %5; }\n"
                               "#kill_switch_strip_disconnect:pressed { background-color: %6; }\n")
                    .arg(css(stripColor(palette)), css(kWhite), css(colorWithOpacity(kWhite, 0.14)),
                         css(colorWithOpacity(kWhite, 0.7)), css(colorWithOpacity(kWhite, 0.22)),
                         css(colorWithOpacity(kWhite, 0.30))));
  setAttribute(Qt::WA_StyledBackground);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  row->addWidget(new BlockedNetworkIcon(this), 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = new QLabel(QString::fromUtf8(isChinese ? "断网保护已启用" : "Kill switch active"), this);
  title->setObjectName(QStringLiteral("kill_switch_strip_title"));
  texts->addWidget(title);
  auto* message = new QLabel(QString::fromUtf8(isChinese
                                                   ? "VPN 连接已断开。为防止 IP / 流量泄漏，所有联网已被阻断，正在自动重连…"
                                                   : "VPN dropped. All traffic is blocked to prevent leaks while reconnecting…"),
                             this);
  message->setObjectName(QStringLiteral("kill_switch_strip_message"));
  // Wrapping makes the strip's height depend on its width, which is why place() asks the layout
  // for a height at a given width.
  message->setWordWrap(true);
  texts->addWidget(message);
  row->addLayout(texts, 1);

  auto* disconnect = new QPushButton(QString::fromUtf8(isChinese ? "断开并恢复上网" : "Disconnect (go online)"), this);
  disconnect->setObjectName(QStringLiteral("kill_switch_strip_disconnect"));
  disconnect->setCursor(Qt::PointingHandCursor);
  connect(disconnect, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a banner made without a callback ignores the
    // click. The button stays enabled afterwards, and each further click calls the callback again.
    if (onDisconnect_) onDisconnect_();
  });
  row->addWidget(disconnect, 0, Qt::AlignVCenter);

  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(toQColor(kBlack, 0.3));
  shadow->setBlurRadius(16);
  shadow->setOffset(0, 4);
  setGraphicsEffect(shadow);

  // place() dereferences parentWidget(), so it runs only with a parent. It also comes last because
  // it measures the layout, which must already hold the texts and the button.
  if (parent) {
    parent->installEventFilter(this);
    place();
  }
}

// The parent already has its new size when the Resize event arrives, so place() can read it
// directly. Returning false passes the event on, and the parent still handles its own resize.
bool KillSwitchBanner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return false;
}

// Across the top of the app's content, as tall as its texts need at that width.
void KillSwitchBanner::place() {
  const int width = parentWidget()->width();
  // Brings the layout up to date before it is measured, as changes to its items may still be
  // pending. The height found includes the layout's margins; a narrower parent can wrap the
  // message onto more lines and so make the strip taller.
  layout()->activate();
  const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
  setGeometry(0, bannerTopInset(parentWidget()), width, height);
}

}  // namespace kq
