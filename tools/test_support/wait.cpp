/*
 * Keeps the calling thread's Qt events flowing while a test waits, either by draining the queue,
 * by polling a condition or by blocking in Waker::run until finish() is called.
 */
#include "tools/test_support/wait.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

namespace kq::test {

void drainEvents() {
  auto* dispatcher = QThread::currentThread()->eventDispatcher();
  // Bounded so that a zero-interval real timer cannot keep it spinning.
  for (int round = 0; round < 10000; ++round) {
    QCoreApplication::sendPostedEvents();
    // Deferred deletions are asked for by type, as the plain call can leave them queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (dispatcher == nullptr || !dispatcher->processEvents(QEventLoop::AllEvents)) break;
  }
}

bool waitUntil(std::function<bool()> cond, std::chrono::milliseconds realTimeout) {
  QDeadlineTimer deadline(realTimeout);
  while (!cond()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    // Wakes the loop every 5 ms to test the condition again.
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

namespace detail {

void Waker::finish() {
  done = true;
  if (loop != nullptr) static_cast<QEventLoop*>(loop)->quit();
}

bool Waker::run(std::chrono::milliseconds safetyLimit) {
  // finish() may have come before any loop existed; its quit would be lost and the wait would last
  // the whole limit.
  if (done) return true;
  QEventLoop eventLoop;
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, &eventLoop, &QEventLoop::quit);
  safety.start(safetyLimit);
  loop = &eventLoop;
  eventLoop.exec();
  // eventLoop dies on return, so a late finish() must find no pointer to it.
  loop = nullptr;
  return done;
}

}  // namespace detail

}  // namespace kq::test
