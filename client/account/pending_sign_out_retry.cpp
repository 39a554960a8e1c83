/*
 * Re-sends a pending sign-out through one shared flight, swallowing send errors and answering from
 * the marker alone.
 */
#include "client/account/pending_sign_out_retry.h"

namespace kq {

QCoro::Task<bool> PendingSignOutRetry::attempt() {
  std::function<QCoro::Task<void>()> send = [this]() -> QCoro::Task<void> {
    try {
      co_await parts_.send();
    } catch (...) {
    }
  };
  co_await flight_.run(std::move(send));
  co_return !parts_.pending();
}

}  // namespace kq
