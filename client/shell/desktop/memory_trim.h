#pragma once
// Gives memory back while the application sits in the background: 60 s after it went there (or
// after the core stopped while it was there), at most once per background period, never while a
// connection, an operation or a cleanup is busy. UI thread only.
#include <chrono>
#include <functional>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"

namespace kq {

class BackgroundReasons;

class MemoryTrim {
 public:
  static constexpr std::chrono::milliseconds kDelay{60000};

  // `busy`: the tunnel's connect activity; `trim`: emptyWorkingSet by default.
  MemoryTrim(Clock& clock, BackgroundReasons& reasons, std::function<bool()> busy,
             std::function<bool()> trim = {});
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;
  ~MemoryTrim();

  // Follows the background state, the core's running flag and its connect attempts; arms at once
  // when already in the background.
  void attach(ObservableValue<bool>& coreRunning, ObservableValue<int>& connectAttempts);

  void arm();
  void disarm();
  bool armed() const { return timer_.active(); }
  int trims() const { return trims_; }

 private:
  void onTimer();

  Clock& clock_;
  BackgroundReasons& reasons_;
  std::function<bool()> busy_;
  std::function<bool()> trim_;
  bool background_ = false;
  TimerHandle timer_;
  int trims_ = 0;
  int backgroundListener_ = 0;
  Subscription running_;
  Subscription attempts_;
};

}  // namespace kq
