/*
 * Runs a delayed working-set trim for a backgrounded process. The change listener and
 * subscriptions set up in attach arm or cancel one timer, and onTimer asks the busy callback only
 * when that timer fires. The destructor takes the listener back, since it captures this.
 */
#include "client/shell/desktop/memory_trim.h"

#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/background_reasons.h"
#include "client/shell/desktop/working_set.h"

namespace kq {

MemoryTrim::MemoryTrim(Clock& clock, BackgroundReasons& reasons, std::function<bool()> busy, std::function<bool()> trim)
    : clock_(clock), reasons_(reasons), busy_(std::move(busy)), trim_(trim ? std::move(trim) : &emptyWorkingSet) {}

MemoryTrim::~MemoryTrim() {
  if (backgroundListener_) reasons_.removeChangeListener(backgroundListener_);
}

void MemoryTrim::attach(ObservableValue<bool>& coreRunning, ObservableValue<int>& connectAttempts) {
  background_ = reasons_.isBackground();
  backgroundListener_ = reasons_.addChangeListener([this](bool background) {
    background_ = background;
    if (background) {
      arm();
    } else {
      disarm();
    }
  });
  running_ = coreRunning.subscribe([this](bool running) {
    if (running) {
      disarm();
    } else if (background_) {
      arm();
    }
  });
  attempts_ = connectAttempts.subscribe([this](int) { disarm(); });
  // The listener hears of changes, so a background period that began before attach is armed here.
  if (background_) arm();
}

void MemoryTrim::arm() { timer_ = clock_.singleShot(kDelay, [this] { onTimer(); }); }

void MemoryTrim::disarm() { timer_.cancel(); }

void MemoryTrim::onTimer() {
  // Dropped before the early returns, so armed() reads false after any firing, trimmed or not.
  timer_ = TimerHandle();
  if (!background_) return;
  // Busy: no new timer; the next background turn or core stop arms again.
  if (busy_ && busy_()) return;
  const bool emptied = trim_();
  // Counts attempts: a trim that returned false is counted and logged too.
  ++trims_;
  appLog(std::string("[MemoryTrim] working set trimmed (emptied=") + (emptied ? "true" : "false") + ")");
}

}  // namespace kq
