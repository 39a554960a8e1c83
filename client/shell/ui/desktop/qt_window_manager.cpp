#include "client/shell/ui/desktop/qt_window_manager.h"

#include <algorithm>

#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtGui/QWindowStateChangeEvent>

namespace kq {

QtWindowManager::QtWindowManager(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
  window_->installEventFilter(this);
}

QtWindowManager::~QtWindowManager() {
  if (window_) window_->removeEventFilter(this);
}

QCoro::Task<void> QtWindowManager::ensureInitialized() { co_return; }

void QtWindowManager::setTitleBarHidden(bool) {
  if (window_->windowFlags() & Qt::FramelessWindowHint) return;
  // Changing the flags hides a shown window; show it again as it was.
  const bool shown = window_->isVisible();
  window_->setWindowFlag(Qt::FramelessWindowHint, true);
  if (shown) window_->show();
}

void QtWindowManager::applyOptions(const WindowOptions& options) {
  window_->setMinimumSize(options.minimumWidth, options.minimumHeight);
  window_->resize(std::max(options.width, options.minimumWidth), std::max(options.height, options.minimumHeight));
  if (!options.title.empty()) setTitle(options.title);
  if (options.titleBarHidden) setTitleBarHidden(true);
  // The application's view fills the whole window, so the fully transparent background of the
  // options is never seen; a translucent top-level would show black without a compositor.
  if (options.center) center();
}

QCoro::Task<void> QtWindowManager::waitUntilReadyToShow(WindowOptions options,
                                                        std::function<QCoro::Task<void>()> ready) {
  applyOptions(options);
  // The widget exists and carries its options: it is ready to be shown.
  if (ready) co_await ready();
}

void QtWindowManager::show() {
  if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void QtWindowManager::hide() { window_->hide(); }

void QtWindowManager::focus() {
  window_->raise();
  window_->activateWindow();
}

void QtWindowManager::minimize() { window_->showMinimized(); }

void QtWindowManager::maximize() { window_->showMaximized(); }

void QtWindowManager::unmaximize() {
  window_->setWindowState(window_->windowState() & ~Qt::WindowMaximized);
  if (!window_->isVisible()) window_->show();
}

void QtWindowManager::center() {
  QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = window_->frameGeometry();
  window_->move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

void QtWindowManager::startDragging() {
  if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}

void QtWindowManager::setIcon(const std::string& path) { window_->setWindowIcon(QIcon(QString::fromStdString(path))); }

void QtWindowManager::setTitle(const std::string& title) { window_->setWindowTitle(QString::fromStdString(title)); }

bool QtWindowManager::isVisible() const { return window_->isVisible(); }
bool QtWindowManager::isMinimized() const { return window_->isMinimized(); }
bool QtWindowManager::isMaximized() const { return window_->isMaximized(); }
bool QtWindowManager::isFullScreen() const { return window_->isFullScreen(); }

void QtWindowManager::destroy() {
  destroying_ = true;
  // From the event loop: a close asked for while the window handles its close request would be
  // dropped as a nested close.
  QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
}

void QtWindowManager::addListener(WindowListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void QtWindowManager::removeListener(WindowListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void QtWindowManager::notify(const char* name, void (WindowListener::*method)()) {
  // A listener may add or remove listeners while it is called.
  const std::vector<WindowListener*> listeners = listeners_;
  for (WindowListener* listener : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    listener->onWindowEvent(name);
    if (method) (listener->*method)();
  }
}

void QtWindowManager::notifyStateChange(Qt::WindowStates before, Qt::WindowStates after) {
  const auto entered = [&](Qt::WindowState s) { return !(before & s) && (after & s); };
  const auto left = [&](Qt::WindowState s) { return (before & s) && !(after & s); };
  if (entered(Qt::WindowMinimized)) notify("minimize", &WindowListener::onWindowMinimize);
  if (left(Qt::WindowMinimized)) notify("restore", &WindowListener::onWindowRestore);
  if (entered(Qt::WindowMaximized)) notify("maximize", &WindowListener::onWindowMaximize);
  if (left(Qt::WindowMaximized)) notify("unmaximize", &WindowListener::onWindowUnmaximize);
  if (entered(Qt::WindowFullScreen)) notify("enter-full-screen", &WindowListener::onWindowEnterFullScreen);
  if (left(Qt::WindowFullScreen)) notify("leave-full-screen", &WindowListener::onWindowLeaveFullScreen);
}

bool QtWindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Move:
      notify("move", &WindowListener::onWindowMove);
      break;
    case QEvent::Resize:
      notify("resize", &WindowListener::onWindowResize);
      break;
    // Minimising unmaps the window and sends spontaneous hide and show events; only a real hide
    // or show of the widget counts as one.
    case QEvent::Show:
      if (!event->spontaneous()) notify("show", nullptr);
      break;
    case QEvent::Hide:
      if (!event->spontaneous()) notify("hide", nullptr);
      break;
    case QEvent::WindowStateChange:
      notifyStateChange(static_cast<QWindowStateChangeEvent*>(event)->oldState(), window_->windowState());
      break;
    case QEvent::ActivationChange:
      if (window_->isActiveWindow()) {
        notify("focus", &WindowListener::onWindowFocus);
      } else {
        notify("blur", &WindowListener::onWindowBlur);
      }
      break;
    case QEvent::Close:
      // Held back for the listeners unless the window is being destroyed or nobody listens.
      if (destroying_ || listeners_.empty()) break;
      event->ignore();
      notify("close", &WindowListener::onWindowClose);
      return true;
    default:
      break;
  }
  return false;
}

}  // namespace kq
