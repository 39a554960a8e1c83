/*
 * Tells whether a missing network may explain a failed probe. Both waits rest on
 * isRecentlyOffline, which keeps the start of the offline period in offlineSince_ and clears it at
 * the first online answer.
 */
#include "client/lanes/liveness_probe_policy.h"

#include <utility>

namespace kq {

LivenessProbePolicy::LivenessProbePolicy(Clock& clock, std::function<QCoro::Task<bool>()> isDeviceOffline)
    : clock_(clock), isDeviceOffline_(std::move(isDeviceOffline)) {}

QCoro::Task<bool> LivenessProbePolicy::isRecentlyOffline() {
  bool offline = false;
  try {
    if (isDeviceOffline_) offline = co_await isDeviceOffline_();
  } catch (...) {
    offline = false;
  }
  if (!offline) {
    offlineSince_.reset();
    co_return false;
  }
  const auto now = clock_.monotonicNow();
  if (!offlineSince_) offlineSince_ = now;
  // The limit is exclusive: 599 s after the first offline answer this is true, at 600 s false.
  co_return now - *offlineSince_ < kOfflineCap;
}

QCoro::Task<bool> LivenessProbePolicy::waitForNetworkAfterWake() {
  co_await clock_.sleep(kWakeSettle);
  const auto deadline = clock_.monotonicNow() + kWakeDeadline;
  while (co_await isRecentlyOffline()) {
    if (clock_.monotonicNow() >= deadline) co_return false;
    co_await clock_.sleep(kWakePoll);
  }
  co_return true;
}

}  // namespace kq
