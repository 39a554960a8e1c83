/*
 * Waits for void tasks through the shared state; there are no values to collect.
 */
#include "client/foundation/async/when_all.h"

namespace kq {

QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks) {
  auto state = std::make_shared<detail::WhenAllState<void>>(tasks.size());
  co_await detail::awaitAll(state, std::move(tasks));
}

}  // namespace kq
