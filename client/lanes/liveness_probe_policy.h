#pragma once
// When the liveness probe of a running session may count a failure: not while the device reports
// no network (for at most ten minutes of one offline period), and after a system wake only once
// the network is back. One per connection manager; UI thread only.
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

class LivenessProbePolicy {
 public:
  static constexpr std::chrono::seconds kOfflineCap{600};
  static constexpr std::chrono::seconds kWakeSettle{10};
  static constexpr std::chrono::seconds kWakeDeadline{60};
  static constexpr std::chrono::seconds kWakePoll{2};

  // `isDeviceOffline`: true only when the machine reports no network; a throw counts as online.
  LivenessProbePolicy(Clock& clock, std::function<QCoro::Task<bool>()> isDeviceOffline);

  // Offline now, and for less than the cap since this offline period began.
  QCoro::Task<bool> isRecentlyOffline();
  // After a wake: settles, then waits up to the deadline for the network; false when it stayed away.
  QCoro::Task<bool> waitForNetworkAfterWake();
  void reset() { offlineSince_.reset(); }
  const std::optional<std::chrono::steady_clock::time_point>& offlineSince() const { return offlineSince_; }

 private:
  Clock& clock_;
  std::function<QCoro::Task<bool>()> isDeviceOffline_;
  std::optional<std::chrono::steady_clock::time_point> offlineSince_;
};

}  // namespace kq
