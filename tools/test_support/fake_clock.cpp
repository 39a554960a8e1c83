/*
 * Keeps manual time for two kinds of waiters. Timers sit in a map ordered by due time and then
 * sequence number; advance() takes them from the front and moves the time to each due moment
 * before its callback runs. Sleeping threads wait on timeMoved_, which moveTo() notifies once it
 * has raised both clocks.
 */
#include "tools/test_support/fake_clock.h"

#include <algorithm>
#include <stdexcept>

#include "tools/test_support/wait.h"

namespace kq::test {

struct FakeClock::Timer final : TimerHandle::Control {
  // Weak because the map owns the timers: a strong pointer back would keep both alive forever.
  std::weak_ptr<std::map<Key, std::shared_ptr<Timer>>> timers;
  Key key;
  std::chrono::milliseconds interval{0};  // 0: single shot
  std::function<void()> fn;
  bool isActive = true;

  // Inside its own callback a single shot is already inactive, so this returns early. A periodic
  // timer is by then back in the map under its next key, so cancelling there removes the next
  // firing.
  void cancel() override {
    if (!isActive) return;
    isActive = false;
    if (auto map = timers.lock()) map->erase(key);
  }
  bool active() const override { return isActive; }
};

FakeClock::FakeClock()
    : wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}),
      timers_(std::make_shared<std::map<Key, std::shared_ptr<Timer>>>()) {}

FakeClock::~FakeClock() {
  for (auto& [key, timer] : *timers_) timer->isActive = false;
}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void FakeClock::sleepFor(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mutex_);
  const auto wake = mono_ + delay;
  const auto entry = sleepers_.insert(wake);
  // Tells waitForSleeper(), which shares this condition variable, that a wake time was added.
  timeMoved_.notify_all();
  const bool woke = timeMoved_.wait_for(lock, std::chrono::minutes(1), [&] { return mono_ >= wake; });
  sleepers_.erase(entry);
  if (!woke) throw std::runtime_error("FakeClock::sleepFor: the test never advanced the clock");
}

// A woken thread stays in the set until it runs again, so a set that is not empty does not prove
// that someone still sleeps.
bool FakeClock::sleeperAhead() const { return !sleepers_.empty() && *sleepers_.rbegin() > mono_; }

bool FakeClock::waitForSleeper(std::chrono::milliseconds realLimit) {
  std::unique_lock lock(mutex_);
  return timeMoved_.wait_for(lock, realLimit, [this] { return sleeperAhead(); });
}

TimerHandle FakeClock::singleShot(std::chrono::milliseconds delay, std::function<void()> fn) {
  return schedule(delay, std::chrono::milliseconds(0), std::move(fn));
}

TimerHandle FakeClock::periodic(std::chrono::milliseconds interval, std::function<void()> fn) {
  // A zero interval would fire forever within one advance.
  interval = std::max(interval, std::chrono::milliseconds(1));
  return schedule(interval, interval, std::move(fn));
}

TimerHandle FakeClock::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                std::function<void()> fn) {
  auto timer = std::make_shared<Timer>();
  timer->timers = timers_;
  // A negative delay counts as 0. The sequence number keeps timers due at the same moment from
  // replacing each other.
  timer->key = {monotonicNow() + std::max(delay, std::chrono::milliseconds(0)), nextSeq_++};
  timer->interval = interval;
  timer->fn = std::move(fn);
  (*timers_)[timer->key] = timer;
  return TimerHandle(timer);
}

void FakeClock::moveTo(std::chrono::steady_clock::time_point t) {
  {
    std::lock_guard lock(mutex_);
    if (t <= mono_) return;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - mono_);
    mono_ = t;
  }
  timeMoved_.notify_all();
}

void FakeClock::advance(std::chrono::milliseconds d) {
  const auto target = monotonicNow() + std::max(d, std::chrono::milliseconds(0));
  drainEvents();
  // The front is read anew each round because callbacks can add or cancel timers. From time 0,
  // advance(35ms) fires a 10 ms periodic timer at 10, 20 and 30 and leaves it due at 40.
  while (!timers_->empty() && timers_->begin()->first.first <= target) {
    auto timer = timers_->begin()->second;
    timers_->erase(timers_->begin());
    moveTo(timer->key.first);
    if (timer->interval.count() > 0) {
      timer->key = {timer->key.first + timer->interval, nextSeq_++};
      (*timers_)[timer->key] = timer;
    } else {
      timer->isActive = false;
    }
    auto fn = timer->fn;  // the callback may cancel or destroy its own handle
    fn();
    drainEvents();
  }
  moveTo(target);
}

void FakeClock::setNow(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t FakeClock::pendingTimers() const { return timers_->size(); }

}  // namespace kq::test
