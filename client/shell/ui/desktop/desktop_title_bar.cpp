/*
 * Builds the title bar and its window controls and turns their input into window operations:
 * minimise and maximise go to the WindowManager, while close runs the hideWindow callback it was
 * given. The bar tells a drag from a click with two members, the left press that arms it and the
 * point of that press; enough movement starts one window drag and disarms it. The widgets keep
 * references to the WindowManager, so it must outlive them.
 */
#include "client/shell/ui/desktop/desktop_title_bar.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>

#include "client/foundation/platform/window_manager.h"
#include "client/ui_kit/controls/window_buttons.h"

namespace kq {

namespace {

// The window-control colours every desktop knows them by.
constexpr Color kTrafficClose{0xFFFF5F57};
constexpr Color kTrafficMinimize{0xFFFFBD2E};
constexpr Color kTrafficZoom{0xFF28C840};

// Installs the row on owner, which then owns it. With no margins or spacing the buttons touch, and
// the control set is as wide as its buttons together.
QHBoxLayout* tightRow(QWidget* owner) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->setAlignment(Qt::AlignVCenter);
  return row;
}

}  // namespace

TrafficLightControls::TrafficLightControls(WindowManager& window, std::function<void()> hideWindow, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("traffic_light_controls"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = tightRow(this);
  row->addWidget(new WindowControlButton(QStringLiteral("window_control_close"), QStringLiteral("Close window"),
                                         kTrafficClose, Glyph::close, std::move(hideWindow), this));
  // window is itself a reference, so capturing it by reference binds the manager, not the
  // parameter; the callback stays valid after the constructor ends.
  row->addWidget(new WindowControlButton(QStringLiteral("window_control_minimize"), QStringLiteral("Minimize window"),
                                         kTrafficMinimize, Glyph::minimize, [&window] { window.minimize(); }, this));
  row->addWidget(new WindowControlButton(QStringLiteral("window_control_zoom"),
                                         QStringLiteral("Maximize or restore window"), kTrafficZoom, Glyph::maximize,
                                         [&window] { toggleMaximize(window); }, this));
}

CaptionButtons::CaptionButtons(WindowManager& window, std::function<void()> hideWindow, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("caption_buttons"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  using Kind = CaptionButton::Kind;
  auto* row = tightRow(this);
  // Named as the traffic-light controls, which do the same.
  auto* minimize = new CaptionButton(QStringLiteral("Minimize window"), Glyph::minimize, Kind::plain,
                                     [&window] { window.minimize(); }, this);
  minimize->setObjectName(QStringLiteral("window_caption_minimize"));
  auto* maximize = new CaptionButton(QStringLiteral("Maximize or restore window"), Glyph::maximize, Kind::plain,
                                     [&window] { toggleMaximize(window); }, this);
  maximize->setObjectName(QStringLiteral("window_caption_maximize"));
  auto* close = new CaptionButton(QStringLiteral("Close window"), Glyph::close, Kind::close, std::move(hideWindow), this);
  close->setObjectName(QStringLiteral("window_caption_close"));
  // The order of this list is the order on screen: in a left-to-right layout close ends up
  // rightmost.
  for (QWidget* button : {static_cast<QWidget*>(minimize), static_cast<QWidget*>(maximize), static_cast<QWidget*>(close)})
    row->addWidget(button);
}

// Chosen at compile time, but both classes are built everywhere, so TrafficLightControls can be
// tested away from macOS.
QWidget* createWindowControls(WindowManager& window, std::function<void()> hideWindow, QWidget* parent) {
#ifdef Q_OS_MACOS
  return new TrafficLightControls(window, std::move(hideWindow), parent);
#else
  return new CaptionButtons(window, std::move(hideWindow), parent);
#endif
}

DesktopTitleBar::DesktopTitleBar(WindowManager& window, std::function<void()> hideWindow, QWidget* parent)
    : QWidget(parent), window_(window) {
  setObjectName(QStringLiteral("desktop_title_bar"));
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(0);
  // The stretch takes all spare width, which pushes the controls to the right margin and leaves
  // the rest of the bar free for dragging.
  row->addStretch(1);
  row->addWidget(createWindowControls(window, std::move(hideWindow), this), 0, Qt::AlignVCenter);
}

void DesktopTitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    pressAt_ = event->position().toPoint();
  }
  QWidget::mousePressEvent(event);
}

// With a drag distance of 10, a pointer 6 px right and 4 px down of the press has a Manhattan
// length of 10 and starts the drag; 6 and 3 does not.
void DesktopTitleBar::mouseMoveEvent(QMouseEvent* event) {
  // A drag begins once the pointer moved past the platform's drag distance.
  if (pressed_ && (event->position().toPoint() - pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
    // Disarmed before the drag starts, so further moves of the same press do not start another.
    pressed_ = false;
    startWindowDrag(window_);
  }
  QWidget::mouseMoveEvent(event);
}

void DesktopTitleBar::mouseReleaseEvent(QMouseEvent* event) {
  pressed_ = false;
  QWidget::mouseReleaseEvent(event);
}

void DesktopTitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  pressed_ = false;
  if (event->button() == Qt::LeftButton) toggleMaximize(window_);
  QWidget::mouseDoubleClickEvent(event);
}

}  // namespace kq
