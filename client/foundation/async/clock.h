#pragma once
// Time for everything that waits or schedules. Production code takes a Clock& (default
// Clock::system()); tests pass a FakeClock and drive time themselves. now(), monotonicNow() and
// sleepFor() may be called from worker threads; timers belong to the UI thread.
#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace kq {

// A scheduled timer. Move-only; destroying the handle or calling cancel() stops the timer, so a
// timer never outlives the object that keeps its handle.
class TimerHandle {
 public:
  // What a Clock implementation puts behind a handle.
  class Control {
   public:
    virtual ~Control() = default;
    virtual void cancel() = 0;
    virtual bool active() const = 0;
  };

  TimerHandle();
  explicit TimerHandle(std::shared_ptr<Control> control);
  TimerHandle(TimerHandle&& other) noexcept;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle();

  void cancel();
  bool active() const;

 private:
  std::shared_ptr<Control> control_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time, microsecond resolution.
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;

  // Callbacks run on the thread that owns the clock's event loop (the UI thread). A callback may
  // cancel or destroy its own handle.
  [[nodiscard]] virtual TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  [[nodiscard]] virtual TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> fn) = 0;

  // Resumes on the UI thread once `delay` has passed on this clock.
  QCoro::Task<void> sleep(std::chrono::milliseconds delay);

  // Blocks the calling thread until `delay` has passed on this clock. For worker threads only (it
  // would stall the UI thread's event loop); safe to call from any thread. The default blocks in
  // real time.
  virtual void sleepFor(std::chrono::milliseconds delay);

  // The real clock on Qt timers.
  static Clock& system();
};

}  // namespace kq
