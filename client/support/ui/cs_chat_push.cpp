/*
 * Lays a chat screen over its host widget as a child and starts it. The host's resize events drive
 * the screen's geometry, and the back callback deletes the screen through a guarded pointer.
 */
#include "client/support/ui/cs_chat_push.h"

#include <QtCore/QEvent>

#include "client/ui_kit/controls/root_overlay.h"

namespace kq {
namespace {

// Keeps the pushed screen over the whole of its host.
class CoverHost : public QObject {
 public:
  // A child of the screen, so the filter is destroyed together with it and leaves the host without
  // a dangling watcher.
  CoverHost(QWidget* host, QWidget* screen) : QObject(screen), host_(host), screen_(screen) {
    host->installEventFilter(this);
    screen->setGeometry(host->rect());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == host_ && event->type() == QEvent::Resize) screen_->setGeometry(host_->rect());
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* host_;
  QWidget* screen_;
};

}  // namespace

CsChatScreen* pushCsChatScreen(QWidget* context, CsChatService& service, CsChatContext chatContext,
                               std::optional<std::string> nodeName, Clock& clock) {
  QWidget* window = context->window();
  QWidget* host = window->findChild<QWidget*>(QString::fromLatin1(kRootAppName));
  if (!host) host = window;
  // The back callback is built before the screen exists, so it reads this shared cell, filled
  // after construction. The QPointer turns null once the screen is destroyed.
  auto self = std::make_shared<QPointer<CsChatScreen>>();
  CsChatScreen::Options options{false, std::move(nodeName), [self] {
                                  if (*self) (*self)->deleteLater();
                                }};
  auto* screen = new CsChatScreen(service, std::move(chatContext), std::move(options), host, clock);
  *self = screen;
  new CoverHost(host, screen);
  // Opaque, so the page it covers does not show through.
  screen->setAutoFillBackground(true);
  screen->raise();
  screen->show();
  screen->start();
  return screen;
}

}  // namespace kq
