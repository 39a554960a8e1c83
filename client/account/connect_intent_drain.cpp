/*
 * Empties the connect intent registry when an account's session ends, reports the removed intents
 * to the recorder against a single clock reading, and holds their ids until take() collects them.
 */
#include "client/account/connect_intent_drain.h"

#include <utility>

namespace kq {

namespace {

std::int64_t millisSince(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

ConnectIntentDrain::ConnectIntentDrain(ConnectIntentRegistry& registry, Clock& clock, ConnectionSessionRecorder record)
    : registry_(registry), clock_(clock), record_(std::move(record)) {}

QCoro::Task<void> ConnectIntentDrain::drain(std::string reason) {
  const auto now = clock_.now();
  const PendingOperationSnapshot drained = registry_.drain();
  AccountBoundaryTeardown teardown{{}, reason};
  if (drained.active) teardown.sessionIds.push_back(drained.active->id);
  for (const ConnectIntent& intent : drained.pending) teardown.sessionIds.push_back(intent.id);
  {
    // The lock covers only the hand-over, so the recorder calls below run without holding it.
    std::lock_guard lock(mutex_);
    drained_ = std::move(teardown);
  }
  if (record_) {
    for (const ConnectIntent& intent : drained.pending)
      record_({ConnectionSessionEventType::failed, reason, intent, now, millisSince(intent.createdAt, now)});
    // An active session is timed from its claim, or from creation if unclaimed: claimed 3 s after
    // creation and drained 8 s later, it reports 8000 ms.
    if (const auto& active = drained.active)
      record_({ConnectionSessionEventType::ended, reason, *active, now,
               millisSince(active->claimedAt.value_or(active->createdAt), now)});
  }
  co_return;
}

AccountBoundaryTeardown ConnectIntentDrain::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(drained_, {});
}

}  // namespace kq
