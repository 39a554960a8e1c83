/*
 * Passes each reported lifecycle state to the registered observers, which start, stop or refresh
 * work through the callbacks in their host structs. A report first becomes the current state and
 * then reaches the observers in turn. The root shell adds two gates of its own: a spacing between
 * refreshes, and a one-time start of the entry pool that can be tried again from outside once the
 * tunnel check ends.
 */
#include "client/shell/desktop/app_lifecycle_observers.h"

#include <vector>

#include "client/foundation/async/detached.h"
#include "client/lanes/entry_pool.h"

namespace kq {

namespace {

// Inactive is not away: a window that only lost focus keeps its polling and its pool.
bool away(AppLifecycleState state) { return state == AppLifecycleState::paused || state == AppLifecycleState::hidden; }

// Both arguments are taken by value so that they live in the coroutine frame: the flag and the
// callable stay valid even if the shell is destroyed while the refresh is suspended. The failure
// is held back until the mark is cleared, or later refreshes would be blocked.
QCoro::Task<void> runMarked(std::shared_ptr<bool> running, std::function<QCoro::Task<void>()> refresh) {
  std::exception_ptr failure;
  try {
    co_await refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  *running = false;
  if (failure) std::rethrow_exception(failure);  // to the global handler
}

}  // namespace

AppLifecycleState lifecycleStateOf(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
      return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
      return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
      return AppLifecycleState::paused;
  }
  return AppLifecycleState::inactive;
}

AppLifecycleBroadcast& AppLifecycleBroadcast::instance() {
  // Never deleted, so observers destroyed late in process exit can still unregister.
  static auto* source = new AppLifecycleBroadcast;
  return *source;
}

void AppLifecycleBroadcast::report(AppLifecycleState state) {
  // Stored before the calls because observers read it back, as startForegroundOnce does.
  current_ = state;
  // An observer may release another (or itself) on the way.
  const std::vector<AppLifecycleObserver*> snapshot(observers_.begin(), observers_.end());
  for (AppLifecycleObserver* observer : snapshot)
    if (observers_.count(observer)) observer->onAppLifecycleChanged(state);
}

RootShellLifecycle::RootShellLifecycle(AppLifecycleBroadcast& source, Clock& clock, RootShellLifecycleHost host)
    : ScopedLifecycleObserver(source), clock_(clock), host_(std::move(host)) {}

RootShellLifecycle::~RootShellLifecycle() = default;

void RootShellLifecycle::onAppLifecycleChanged(AppLifecycleState state) {
  if (host_.shown && !host_.shown()) return;
  if (state == AppLifecycleState::resumed) {
    if (host_.setCoreForeground) host_.setCoreForeground(true);
    throttledRefresh();
    // The first start calls onForeground itself, hence the else: one resume must not call it
    // twice.
    if (!foregroundStarted_) {
      startForegroundOnce();
    } else if (host_.entryPool) {
      host_.entryPool->onForeground();
    }
  } else if (away(state)) {
    if (host_.setCoreForeground) host_.setCoreForeground(false);
    if (host_.entryPool) host_.entryPool->onBackground();
  }
}

void RootShellLifecycle::throttledRefresh() {
  if (*running_ || !host_.requestRefresh) return;
  const auto now = clock_.monotonicNow();
  if (lastRefresh_ && now - *lastRefresh_ < kRefreshSpacing) return;
  // The time and the mark are set before the task is created, since a refresh that finishes
  // without suspending clears the mark straight away; setting it afterwards would leave it on for
  // good. Spacing counts from the start of a refresh, failed or not: begun at 0 s, the next may
  // begin at 45 s.
  lastRefresh_ = now;
  *running_ = true;
  spawnDetached(runMarked(running_, host_.requestRefresh), "root shell throttled refresh");
}

void RootShellLifecycle::startForegroundOnce() {
  if (foregroundStarted_) return;
  // A missing check callback counts as not done, whereas a missing `shown` counts as shown. A
  // refused attempt leaves foregroundStarted_ false, so it can be repeated.
  if (!host_.initialTunnelCheckDone || !host_.initialTunnelCheckDone()) return;
  if (host_.shown && !host_.shown()) return;
  const auto state = source_.current();
  if (state && *state != AppLifecycleState::resumed) return;
  foregroundStarted_ = true;
  if (host_.entryPool) host_.entryPool->onForeground();
}

ChatPollLifecycle::ChatPollLifecycle(AppLifecycleBroadcast& source, Clock& clock, ChatLifecycleHost host)
    : ScopedLifecycleObserver(source), clock_(clock), host_(std::move(host)) {}

void ChatPollLifecycle::onAppLifecycleChanged(AppLifecycleState state) {
  if (state == AppLifecycleState::resumed) {
    const std::string status = host_.sessionStatus ? host_.sessionStatus() : std::string();
    if (status == "resolved" || status == "closed") return;
    // An active timer means polling already goes on, so a second resume neither polls nor starts
    // another.
    if (!host_.sessionId || !host_.sessionId() || timer_.active()) return;
    if (host_.pollOnce) host_.pollOnce();
    timer_ = clock_.periodic(kPollInterval, [this] {
      if (host_.pollOnce) host_.pollOnce();
    });
  } else if (away(state)) {
    timer_.cancel();
  }
}

void AuthGateLifecycle::onAppLifecycleChanged(AppLifecycleState state) {
  if (state != AppLifecycleState::resumed) return;
  // Without a mayRecheck callback nothing is scheduled.
  if (host_.mayRecheck && host_.mayRecheck() && host_.scheduleSessionRefresh) host_.scheduleSessionRefresh();
}

}  // namespace kq
