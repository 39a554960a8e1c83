#include "client/foundation/async/ui_dispatch.h"

#include <mutex>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>

namespace kq::detail {

namespace {

std::mutex dispatcherMutex;
QObject* dispatcher = nullptr;

// Lives on the UI thread as a child of the application object. Its destructor takes the lock, so
// no worker posts to it while or after it is destroyed; Qt drops the events still queued to it.
class UiDispatcher final : public QObject {
 public:
  using QObject::QObject;
  ~UiDispatcher() override {
    std::lock_guard lock(dispatcherMutex);
    dispatcher = nullptr;
  }
};

}  // namespace

void ensureUiDispatcher() {
  std::lock_guard lock(dispatcherMutex);
  if (dispatcher == nullptr && QCoreApplication::instance() != nullptr)
    dispatcher = new UiDispatcher(QCoreApplication::instance());
}

void postToUiThread(std::function<void()> fn) {
  std::unique_lock lock(dispatcherMutex);
  if (dispatcher == nullptr) {
    lock.unlock();
    return;  // fn is destroyed here, releasing what it holds
  }
  QMetaObject::invokeMethod(dispatcher, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kq::detail
