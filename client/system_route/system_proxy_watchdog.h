#pragma once
// Periodic observation of the system proxy of a session: every interval it compares the live
// settings with what the apply wrote and reports the result. A single bad result is not reported,
// only the second in a row; a check that hangs past its budget is reported as unknown once per
// generation and never overlapped by another. The watchdog only reports: it never re-applies the
// proxy nor touches the core.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/system_route_enums.h"

namespace kq {

class SystemProxyWatchdog {
 public:
  static constexpr std::chrono::milliseconds kInterval = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kBudget = std::chrono::seconds(15);

  struct Setup {
    std::function<QCoro::Task<SystemProxyObservation>()> observe;  // may fail: counts as unknown
    std::function<void(SystemProxyObservation)> report;
    std::function<bool()> shouldObserve;  // results count only while it holds
    Clock* clock = nullptr;               // default the system clock
    std::chrono::milliseconds interval = kInterval;
  };

  explicit SystemProxyWatchdog(Setup setup);
  ~SystemProxyWatchdog();
  SystemProxyWatchdog(const SystemProxyWatchdog&) = delete;
  SystemProxyWatchdog& operator=(const SystemProxyWatchdog&) = delete;

  // Stops, then ticks every interval.
  void start();
  // Cancels the timer, starts a new generation and clears the streak, so a late result is dropped.
  void stop();
  // One tick (the timer's work); completes when its result is reported or dropped.
  QCoro::Task<void> tick();
  // Reports unknown unless one was reported already in this generation.
  void reportTimeout();

  bool running() const;
  std::int64_t generation() const;
  int nonHealthyStreak() const;
  bool inFlight() const;
  bool timedOut() const;

 private:
  struct State;
  static QCoro::Task<void> tick(std::shared_ptr<State> state);
  static QCoro::Task<std::optional<SystemProxyObservation>> runCheck(std::shared_ptr<State> state);
  static void reportTimeout(State& state);
  // Shared with the running check and ticks, which may end after the watchdog is gone.
  std::shared_ptr<State> state_;
};

}  // namespace kq
