/*
 * Starts the queue with a completed tail, so the first action need not wait, and drains through an
 * empty action.
 */
#include "client/foundation/async/serial_queue.h"

namespace kq {

namespace {
SharedTask<void> completedTask() {
  Completer<void> done;
  done.complete();
  return done.future();
}
}  // namespace

SerialQueue::SerialQueue() : tail_(completedTask()) {}

QCoro::Task<void> SerialQueue::drain() {
  return enqueue<void>([]() -> QCoro::Task<void> { co_return; });
}

}  // namespace kq
