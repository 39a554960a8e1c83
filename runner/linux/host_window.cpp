/*
 * Implements the top-level window that holds the application's content: showing it, bringing it to
 * the front, matching its frame to the theme and resizing it when it has no system frame. start()
 * only arms a timer, so whoever shows the window first wins, and showEvent() cancels the timer.
 * activate() also rescues a window that no longer touches any screen. The theme is written as an
 * X11 property, both on each show and when it changes.
 */
#include "runner/linux/host_window.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

#include "runner/common/hit_test.h"
#include "runner/common/physical_rect.h"
#include "runner/linux/runner_log.h"

namespace kq {

namespace {

// The right and bottom edges are exclusive. QRect::right() is one less: for left 10 and width 100
// it gives 109, while this gives 110.
PhysicalRect toRect(const QRect& r) {
  return PhysicalRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Qt::Edges edgesOf(HitZone zone) {
  switch (zone) {
    case HitZone::left: return Qt::LeftEdge;
    case HitZone::right: return Qt::RightEdge;
    case HitZone::top: return Qt::TopEdge;
    case HitZone::bottom: return Qt::BottomEdge;
    case HitZone::topLeft: return Qt::TopEdge | Qt::LeftEdge;
    case HitZone::topRight: return Qt::TopEdge | Qt::RightEdge;
    case HitZone::bottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case HitZone::bottomRight: return Qt::BottomEdge | Qt::RightEdge;
    case HitZone::client: break;
  }
  // No edges, for a point in the client area; mousePressEvent() then treats the click as an
  // ordinary one.
  return {};
}

}  // namespace

HostWindow::HostWindow(Clock& clock) : clock_(clock) {
  setWindowTitle(QStringLiteral("bramo"));
  setObjectName(QStringLiteral("host_window"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  move(kLogicalOrigin, kLogicalOrigin);
  resize(kLogicalWidth, kLogicalHeight);
}

// Deletes all direct children, including the layout made in the constructor, so the window can't
// take new content through that layout afterwards.
void HostWindow::releaseContent() {
  // One at a time: a child's destructor may take its siblings with it.
  while (QObject* child = findChild<QObject*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
  // Carries out deletions queued with deleteLater() now instead of in a later pass of the event
  // loop. The null receiver means objects of this thread in general, not just those of this
  // window.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Shows the window after kShowFallback if nothing else has shown it by then.
void HostWindow::start() {
  if (isVisible()) return;
  showFallback_ = clock_.singleShot(kShowFallback, [this] {
    showFallback_.cancel();
    if (!isVisible()) showNormal();
  });
}

// Runs on every show, but the log line is written for the first one only.
void HostWindow::showEvent(QShowEvent* event) {
  showFallback_.cancel();
  applyThemeVariant();
  QWidget::showEvent(event);
  if (!shownOnce_) {
    shownOnce_ = true;
    const QRect g = geometry();
    runnerDebugLine("[Kindelvar] window shown (" + std::to_string(g.width()) + "x" + std::to_string(g.height()) + " at " +
                    std::to_string(g.x()) + "," + std::to_string(g.y()) + ")");
  }
}

ActivationReport HostWindow::activate() {
  ActivationReport report;
  report.windowFound = true;
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  QScreen* primary = QGuiApplication::primaryScreen();
  const QRect frame = frameGeometry();
  bool onScreen = false;
  // Touching one screen by any part of the frame is enough to leave the window where it is.
  for (QScreen* screen : QGuiApplication::screens()) onScreen = onScreen || screen->geometry().intersects(frame);
  if (!onScreen && primary) {
    const QRect work = primary->availableGeometry();
    if (const auto centred = centreInWorkArea(toRect(frame), toRect(work))) {
      // The frame is centred, but setGeometry() takes the area inside it, so the frame's borders
      // are measured and removed. With a title bar of 30 and no other borders, a frame placed at
      // 560,225 with size 800x630 gives a content area at 560,255 with size 800x600.
      const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                             frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
      setGeometry(QRect(centred->left, centred->top, static_cast<int>(centred->width()),
                        static_cast<int>(centred->height()))
                      .marginsRemoved(margins));
    }
  }
  raise();
  activateWindow();
  // Both answers describe the moment of return. The window manager handles activation on its own
  // time, so `foreground` can still be false although the window comes to the front shortly after.
  report.visibleAndRestored = isVisible() && !isMinimized();
  report.foreground = isActiveWindow();
  return report;
}

void HostWindow::setDarkTitleBar(bool dark) {
  darkTitleBar_ = dark;
  applyThemeVariant();
}

void HostWindow::applyThemeVariant() {
  // X11 window managers of the GTK family draw a dark frame for windows that carry this property;
  // elsewhere the window manager keeps its own frame.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  // On other platforms such as Wayland or offscreen there is no X11 connection and nothing to set.
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  // Asks the X server for the number of a name and waits for the reply. The 0 lets the server
  // create a name it doesn't know yet; a failed request gives XCB_ATOM_NONE.
  auto intern = [connection](const char* name) -> xcb_atom_t {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    // xcb replies are allocated with malloc and belong to the caller; free accepts the null of a
    // failed request.
    std::free(reply);
    return atom;
  };
  const xcb_atom_t variant = intern("_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = intern("UTF8_STRING");
  if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
  const char* value = darkTitleBar_ ? "dark" : "light";
  // Replaces the earlier value, so switching back to light also takes effect. With a format of 8
  // bits the length counts bytes, 4 for "dark" and 5 for "light", without the closing zero.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(winId()), variant, utf8, 8,
                      static_cast<std::uint32_t>(std::strlen(value)), value);
  // xcb buffers requests, so without the flush the change could wait until something else is sent.
  xcb_flush(connection);
}

void HostWindow::mousePressEvent(QMouseEvent* event) {
  // Without a system frame the window offers its own resize borders.
  if ((windowFlags() & Qt::FramelessWindowHint) && event->button() == Qt::LeftButton && windowHandle()) {
    const QPoint p = event->globalPosition().toPoint();
    const Qt::Edges edges = edgesOf(framelessHitTest(toRect(frameGeometry()), p.x(), p.y()));
    // Once the system has taken over the resize, the click is used up. If it declines, or the
    // point is on no border, the click goes on to QWidget.
    if (edges && windowHandle()->startSystemResize(edges)) return;
  }
  QWidget::mousePressEvent(event);
}

}  // namespace kq
