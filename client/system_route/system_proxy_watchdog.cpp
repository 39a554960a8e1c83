/*
 * Watches the system proxy from a timer: a tick runs the observation under a time budget, then
 * decides from the outcome whether to report it. Ticks and checks work on a shared State instead
 * of the watchdog object, so they can finish after it is destroyed. The generation, raised by each
 * stop, tells a resumed tick that its result belongs to an earlier run. inFlight is cleared by the
 * check itself and not by stop, so a restart cannot put a second check beside a hanging one.
 */
#include "client/system_route/system_proxy_watchdog.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"

namespace kq {

struct SystemProxyWatchdog::State {
  Setup setup;
  Clock* clock = nullptr;
  TimerHandle timer;
  bool started = false;  // the timer runs
  std::int64_t generation = 0;
  int nonHealthyStreak = 0;
  bool inFlight = false;
  bool timedOut = false;
  std::optional<std::int64_t> lastTimeoutReport;

  bool shouldObserve() const { return !setup.shouldObserve || setup.shouldObserve(); }
  void report(SystemProxyObservation observation) const {
    if (setup.report) setup.report(observation);
  }
};

// The observation with its flags: whenever it ends, however late, nothing is in flight any more.
// A failure gives none.
QCoro::Task<std::optional<SystemProxyObservation>> SystemProxyWatchdog::runCheck(std::shared_ptr<State> state) {
  std::optional<SystemProxyObservation> result;
  try {
    if (state->setup.observe) result = co_await state->setup.observe();
  } catch (...) {
    result.reset();
  }
  state->inFlight = false;
  state->timedOut = false;
  co_return result;
}

SystemProxyWatchdog::SystemProxyWatchdog(Setup setup) : state_(std::make_shared<State>()) {
  state_->clock = setup.clock ? setup.clock : &Clock::system();
  state_->setup = std::move(setup);
}

SystemProxyWatchdog::~SystemProxyWatchdog() { stop(); }

void SystemProxyWatchdog::start() {
  stop();
  state_->started = true;
  // Weak, so that the timer's callback does not keep State alive; a tick that has begun holds it
  // through its own shared pointer.
  std::weak_ptr<State> weak = state_;
  state_->timer = state_->clock->periodic(state_->setup.interval, [weak] {
    if (auto state = weak.lock()) spawnDetached(tick(std::move(state)), "system proxy watchdog tick");
  });
}

void SystemProxyWatchdog::stop() {
  state_->timer.cancel();
  state_->started = false;
  ++state_->generation;
  state_->nonHealthyStreak = 0;
}

QCoro::Task<void> SystemProxyWatchdog::tick() { return tick(state_); }

void SystemProxyWatchdog::reportTimeout() { reportTimeout(*state_); }

void SystemProxyWatchdog::reportTimeout(State& state) {
  // An empty value or an older generation lets the report through, so a restart while the check
  // still hangs gives one more report.
  if (state.lastTimeoutReport == state.generation) return;
  state.lastTimeoutReport = state.generation;
  state.report(SystemProxyObservation::unknown);
}

QCoro::Task<void> SystemProxyWatchdog::tick(std::shared_ptr<State> state) {
  if (!state->started || !state->shouldObserve()) co_return;
  if (state->inFlight) {
    // The previous check still runs: never a second one beside it.
    if (state->timedOut) reportTimeout(*state);
    co_return;
  }
  const std::int64_t generation = state->generation;
  state->inFlight = true;
  state->timedOut = false;
  // Lets the new check report its own timeout, even in a generation that has already reported one.
  state->lastTimeoutReport.reset();

  SystemProxyObservation result = SystemProxyObservation::unknown;
  bool byTimeout = false;
  try {
    QCoro::Task<std::optional<SystemProxyObservation>> check = runCheck(state);
    const std::optional<SystemProxyObservation> observed = co_await withTimeout(std::move(check), kBudget, *state->clock);
    result = observed.value_or(SystemProxyObservation::unknown);
  } catch (const TimeoutException&) {
    // A check that has ended by now has cleared both flags, so timedOut copies inFlight instead of
    // being set to true.
    state->timedOut = state->inFlight;  // it keeps running; the next ticks see it
    byTimeout = true;
  }

  if (!state->started || state->generation != generation || !state->shouldObserve()) co_return;  // late: dropped
  // For mismatch, mismatch, healthy the streak goes 1 (silent), 2 (reported), 0 (reported). A
  // timeout is reported without touching the streak.
  if (result == SystemProxyObservation::healthy) {
    state->nonHealthyStreak = 0;
    state->report(result);
  } else if (byTimeout) {
    reportTimeout(*state);
  } else if (++state->nonHealthyStreak >= 2) {
    state->report(result);
  }
}

bool SystemProxyWatchdog::running() const { return state_->started; }
std::int64_t SystemProxyWatchdog::generation() const { return state_->generation; }
int SystemProxyWatchdog::nonHealthyStreak() const { return state_->nonHealthyStreak; }
bool SystemProxyWatchdog::inFlight() const { return state_->inFlight; }
bool SystemProxyWatchdog::timedOut() const { return state_->timedOut; }

}  // namespace kq
