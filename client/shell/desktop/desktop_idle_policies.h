#pragma once
// How much background work an idle desktop app does: the bundle status poll runs while a
// connection is busy, or in the foreground once a connect was ever tried; queued events flush four
// times less often in the background when nothing is busy. The answers are computed at each call,
// so they follow the tunnel and the window without being told. UI thread only.
#include <functional>

namespace kq {

class BackgroundReasons;

bool shouldPollBundleStatus(bool busy, bool attempted, bool background);
int eventFlushMultiplier(bool busy, bool background);

struct DesktopIdleTargets {
  std::function<bool()> busy;       // the tunnel's connect activity
  std::function<bool()> attempted;  // a connect was started since the process started
  // Where the answers go; an absent target is skipped.
  std::function<void(std::function<bool()>)> setBundlePollPredicate;
  std::function<void(std::function<int()>)> setEventFlushMultiplier;
  std::function<void()> refreshBundleStatus;
};

// Installs the policies and keeps listening to the background turns until the process ends.
void installDesktopIdlePolicies(BackgroundReasons& reasons, DesktopIdleTargets targets);

}  // namespace kq
