/*
 * Implements the timer handles, the coroutine sleep and the real clock on QTimer. A handle owns a
 * Control, and the system clock's Control owns the QTimer, so dropping the handle stops the timer.
 * sleep() is built on singleShot() alone and therefore works the same on any Clock.
 */
#include "client/foundation/async/clock.h"

#include <coroutine>
#include <thread>
#include <utility>

#include <QtCore/QPointer>
#include <QtCore/QTimer>

namespace kq {

TimerHandle::TimerHandle() = default;
TimerHandle::TimerHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
TimerHandle::TimerHandle(TimerHandle&& other) noexcept : control_(std::move(other.control_)) {}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    // The old timer is stopped before the new one is taken over; assigning an empty handle is thus
    // a way to cancel.
    cancel();
    control_ = std::move(other.control_);
  }
  return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

void TimerHandle::cancel() {
  if (auto control = std::exchange(control_, nullptr)) control->cancel();
}

bool TimerHandle::active() const { return control_ && control_->active(); }

QCoro::Task<void> Clock::sleep(std::chrono::milliseconds delay) {
  struct Awaiter {
    Awaiter(Clock& c, std::chrono::milliseconds d, TimerHandle& t) : clock(c), delay(d), timer(t) {}
    Clock& clock;
    std::chrono::milliseconds delay;
    TimerHandle& timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
      timer = clock.singleShot(delay, [waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
  };
  // Declared before the awaiter, which keeps a reference to it. Destroying the suspended coroutine
  // destroys this handle too, which cancels the timer, so the callback cannot resume a dead frame.
  TimerHandle timer;  // lives in the frame until the coroutine resumes
  Awaiter awaiter(*this, delay, timer);  // named: see SharedAwaiter
  co_await awaiter;
}

void Clock::sleepFor(std::chrono::milliseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

namespace {

// A QTimer owned by its handle. The timer is released with deleteLater so that a callback that
// cancels its own timer does not delete the QTimer inside its signal.
class QtTimerControl final : public TimerHandle::Control {
 public:
  QtTimerControl(std::chrono::milliseconds delay, bool repeat, std::function<void()> fn)
      : timer_(new QTimer), repeat_(repeat), fn_(std::move(fn)) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setSingleShot(!repeat);
    timer_->setInterval(delay);
  }
  ~QtTimerControl() override { cancel(); }

  void start(const std::shared_ptr<QtTimerControl>& self) {
    // The slot holds only a weak reference, so the connection does not keep the control alive.
    // Locking it keeps the control in existence until fire() returns, even if the callback drops
    // the last handle.
    std::weak_ptr<QtTimerControl> weak = self;
    QObject::connect(timer_, &QTimer::timeout, timer_, [weak] {
      if (auto control = weak.lock()) control->fire();
    });
    timer_->start();
  }

  // May run twice, as the handle cancels and the destructor cancels again; the second call finds
  // timer_ null.
  void cancel() override {
    active_ = false;
    if (timer_) {
      timer_->stop();
      timer_->deleteLater();
      timer_ = nullptr;
    }
  }

  bool active() const override { return active_; }

 private:
  void fire() {
    if (!active_) return;
    // Cleared before the callback runs, so a one-shot already reports inactive from inside its own
    // callback.
    if (!repeat_) active_ = false;
    auto fn = fn_;  // the callback may cancel this timer and with it fn_
    fn();
  }

  QPointer<QTimer> timer_;
  bool repeat_;
  bool active_ = true;
  std::function<void()> fn_;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return schedule(delay, false, std::move(fn));
  }
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> fn) override {
    return schedule(interval, true, std::move(fn));
  }

 private:
  static TimerHandle schedule(std::chrono::milliseconds delay, bool repeat, std::function<void()> fn) {
    // A negative delay becomes 0: -5 ms fires from the event loop as soon as it can, not inside
    // this call.
    auto control = std::make_shared<QtTimerControl>(std::max(delay, std::chrono::milliseconds(0)), repeat, std::move(fn));
    // Separate from the constructor because the weak reference can only be made once a shared_ptr
    // owns the control.
    control->start(control);
    return TimerHandle(control);
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace kq
